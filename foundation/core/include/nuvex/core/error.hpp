#pragma once
// The error types of the channel engine in one include: IoError, CoreError, ManagerError and
// the id types.

#include <nuvex/core/core_error.hpp>
#include <nuvex/core/ids.hpp>
#include <nuvex/core/io_error.hpp>
#include <nuvex/core/manager_error.hpp>
