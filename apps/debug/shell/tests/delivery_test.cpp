#include "delivery.hpp"

#include <nuvex/backend/json_writer.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using nuvex::shell::PageEvent;
using nuvex::shell::detail::BytesRoute;
using nuvex::shell::detail::make_delivery;

// `bytes` in the backend's attached form.
std::string attached(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  nuvex::backend::append_json_bytes(out, bytes, nuvex::backend::BytesForm::attached);
  return out;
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
  const auto delivery = make_delivery(three_events(), BytesRoute::block);
  EXPECT_EQ(delivery.text,
            R"([["debug:rx",2,{"channelId":7,"frames":[{"atMs":1,"peer":"a\"b","bytes":[0,2]},)"
            R"({"atMs":2,"peer":null,"bytes":[2,0]}]}],)"
            R"(["debug:tx",2,{"channelId":7,"atMs":3,"peer":null,"bytes":[2,2]}],)"
            R"(["debug:state",0,{"channelId":7,"state":"open"}]])");
  EXPECT_EQ(delivery.block, std::string("\0\xff"
                                        "hi",
                                        4));
}

// By script calls, the byte lists become base64 text inside the delivery and no block is made.
TEST(Delivery, ScriptRouteWritesByteListsAsBase64) {
  const auto delivery = make_delivery(three_events(), BytesRoute::base64);
  EXPECT_EQ(delivery.text,
            R"([["debug:rx",1,{"channelId":7,"frames":[{"atMs":1,"peer":"a\"b","bytes":"AP8="},)"
            R"({"atMs":2,"peer":null,"bytes":""}]}],)"
            R"(["debug:tx",1,{"channelId":7,"atMs":3,"peer":null,"bytes":"aGk="}],)"
            R"(["debug:state",0,{"channelId":7,"state":"open"}]])");
  EXPECT_TRUE(delivery.block.empty());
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
  const auto block = make_delivery(cut, BytesRoute::block);
  EXPECT_EQ(block.text, R"([["debug:tx",2,{"bytes":[0,2]],["debug:tx",2,{"bytes":[2,0]]])");
  EXPECT_EQ(block.block, "ab");
  EXPECT_EQ(make_delivery(cut, BytesRoute::base64).text,
            R"([["debug:tx",1,{"bytes":"YWI="],["debug:tx",1,{"bytes":""]])");
}

}  // namespace
