// The page's command map against the backend's command table: a command added, renamed or
// removed on one side only fails here.
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath, URL as NodeURL } from 'node:url'
import { describe, expect, it } from 'vitest'
import type { CommandName } from '../../src/shell/commands'

// Every name of the command map; the compiler refuses a missing or an extra one.
const PAGE_COMMANDS: Record<CommandName, true> = {
  open_channel: true,
  close_channel: true,
  send_bytes: true,
  disconnect_client: true,
  start_loop_send: true,
  stop_loop_send: true,
  start_sequence_send: true,
  send_file: true,
  cancel_file: true,
  channel_local_addr: true,
  write_text_file: true,
  read_text_file: true,
  compute_checksum: true,
  list_serial_ports: true,
  export_pcap: true,
  update_check: true,
  update_download: true,
  update_apply: true,
  update_reveal: true,
  update_open: true,
  update_platform: true,
}

// node's URL: the page's test window has its own.
const BACKEND_SOURCES = fileURLToPath(new NodeURL('../../../backend/src/', import.meta.url))

/** The text of the one backend source that defines the command table. */
function commandTableSource(): string {
  const holders = readdirSync(BACKEND_SOURCES, { recursive: true, encoding: 'utf8' })
    .filter((name) => name.endsWith('.cpp'))
    .map((name) => readFileSync(join(BACKEND_SOURCES, name), 'utf8'))
    .filter((text) => /\bcommand_table\(\)\s*\{/.test(text))
  expect(holders).toHaveLength(1)
  return holders[0]
}

describe('the command map', () => {
  it('names exactly the commands of the backend table', () => {
    const source = commandTableSource()
    const names = [...source.matchAll(/\b\w+_command\(\s*"(\w+)"/g)].map((m) => m[1])
    // Every entry of the table was read: the count matches the table's declared size.
    const size = /std::array<Command, (\d+)>/.exec(source)
    expect(size).not.toBeNull()
    expect(names).toHaveLength(Number(size![1]))
    expect([...names].sort()).toEqual(Object.keys(PAGE_COMMANDS).sort())
  })
})
