#include "delivery.hpp"

#include <nuvex/backend/json_writer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using nuvex::shell::PageEvent;
using nuvex::shell::detail::extension_delivery;
using nuvex::shell::detail::script_delivery;

// `bytes` in the backend's attached form.
std::string attached(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  nuvex::backend::append_json_bytes(out, bytes, nuvex::backend::BytesForm::attached);
  return out;
}

// The text and the block of a message for the extension, after checking the length before them.
struct Message {
  std::string text;
  std::string block;
};
Message split(const std::string& message) {
  const std::size_t head = nuvex::backend::kAttachedCountBytes;
  if (message.size() < head) {
    ADD_FAILURE() << "no length";
    return {};
  }
  const std::size_t length = nuvex::backend::read_le32(message.data());
  EXPECT_LE(length, message.size() - head);
  return {message.substr(head, length), message.substr(std::min(message.size(), head + length))};
}

// A received batch of two frames, a sent chunk and a state change, as the backend writes them.
std::vector<PageEvent> three_events() {
  return {
      {"debug:rx",
       R"({"channelId":7,"frames":[{"atMs":1,"peer":"a\"b","bytes":)" + attached({0, 255}) +
           R"(},{"atMs":2,"peer":null,"bytes":)" + attached({}) + "}]}",
       true},
      {"debug:tx", R"({"channelId":7,"atMs":3,"peer":null,"bytes":)" + attached({104, 105}) + "}",
       true},
      {"debug:state", R"({"channelId":7,"state":"open"})", false},
  };
}

// Through the extension, every byte list is [offset, length] into one block, in order; the
// rest of the text is as written.
TEST(Delivery, BlockRouteMovesEveryByteListIntoOneBlock) {
  const Message delivery = split(extension_delivery(three_events()));
  EXPECT_EQ(delivery.text,
            R"([["debug:rx",2,{"channelId":7,"frames":[{"atMs":1,"peer":"a\"b","bytes":[0,2]},)"
            R"({"atMs":2,"peer":null,"bytes":[2,0]}]}],)"
            R"(["debug:tx",2,{"channelId":7,"atMs":3,"peer":null,"bytes":[2,2]}],)"
            R"(["debug:state",0,{"channelId":7,"state":"open"}]])");
  EXPECT_EQ(delivery.block, std::string("\0\xff"
                                        "hi",
                                        4));
}

// A list of more than a byte's count of bytes, and a text longer than that, go whole.
TEST(Delivery, LongListsAndTextsGoWhole) {
  const std::string long_bytes(0x10203, '\x07');
  const std::string peer(300, 'p');
  const Message delivery = split(extension_delivery(
      {{"debug:tx",
        R"({"peer":")" + peer + R"(","bytes":)" +
            attached(std::vector<std::uint8_t>(long_bytes.begin(), long_bytes.end())) + "}",
        true}}));
  EXPECT_EQ(delivery.text, R"([["debug:tx",2,{"peer":")" + peer + R"(","bytes":[0,66051]}]])");
  EXPECT_EQ(delivery.block, long_bytes);
}

// By script calls, the byte lists become base64 text inside the delivery.
TEST(Delivery, ScriptRouteWritesByteListsAsBase64) {
  EXPECT_EQ(script_delivery(three_events()),
            R"([["debug:rx",1,{"channelId":7,"frames":[{"atMs":1,"peer":"a\"b","bytes":"AP8="},)"
            R"({"atMs":2,"peer":null,"bytes":""}]}],)"
            R"(["debug:tx",1,{"channelId":7,"atMs":3,"peer":null,"bytes":"aGk="}],)"
            R"(["debug:state",0,{"channelId":7,"state":"open"}]])");
}

// A list whose count runs past the payload's end (the writer never makes one) keeps the bytes
// that are there and reads nothing beyond.
TEST(Delivery, AListCutShortKeepsWhatIsThere) {
  const std::vector<PageEvent> cut{
      {"debug:tx",
       R"({"bytes":)" + std::string("\0\x09\0\0\0"
                                    "ab",
                                    7),
       true},
      {"debug:tx", R"({"bytes":)" + std::string("\0\x09", 2), true},
  };
  const Message block = split(extension_delivery(cut));
  EXPECT_EQ(block.text, R"([["debug:tx",2,{"bytes":[0,2]],["debug:tx",2,{"bytes":[2,0]]])");
  EXPECT_EQ(block.block, "ab");
  EXPECT_EQ(script_delivery(cut), R"([["debug:tx",1,{"bytes":"YWI="],["debug:tx",1,{"bytes":""]])");
}

}  // namespace
