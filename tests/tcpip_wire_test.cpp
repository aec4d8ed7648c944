// The frames two TCP/IP providers exchange: the header encoder and decoder, the flags of a
// data frame, which only tcp_wire sets, and the attach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp_wire.h"
#include "tcpip_fixture.h"

namespace {

using cpictcp::FrameType;
using zeptest::Hex;

TEST(TcpipWireTest, HeadersEncodeAsTheProtocolHasThemAndDecodeBack) {
  const struct {
    FrameType type;
    uint8_t flags;
    uint32_t length;
    const char* bytes;
  } kRows[] = {
      {FrameType::kAttach, 0, 40, "5a01000000000028"},
      {FrameType::kAttachReply, 0, 4, "5a02000000000004"},
      {FrameType::kData, 0, 0, "5a03000000000000"},
      {FrameType::kData, cpictcp::kFlagTurn, 32767, "5a03010000007fff"},
      {FrameType::kData, cpictcp::kFlagDeallocate, 1, "5a03020000000001"},
      {FrameType::kTurn, 0, 0, "5a04000000000000"},
      {FrameType::kDeallocate, 0, 0, "5a05000000000000"},
      {FrameType::kAbend, 0, 0, "5a06000000000000"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.bytes);
    unsigned char header[cpictcp::kFrameHeaderLength];
    cpictcp::EncodeHeader(row.type, row.flags, row.length, header);
    EXPECT_EQ(Hex(header, sizeof header), row.bytes);
    cpictcp::FrameHeader decoded{};
    ASSERT_TRUE(cpictcp::DecodeHeader(header, &decoded));
    EXPECT_EQ(decoded.type, row.type);
    EXPECT_EQ(decoded.flags, row.flags);
    EXPECT_EQ(decoded.length, row.length);
  }
}

TEST(TcpipWireTest, FlagsAddedToADataHeaderKeepItsLengthAndDecode) {
  unsigned char header[cpictcp::kFrameHeaderLength];
  cpictcp::EncodeHeader(FrameType::kData, 0, 0x1234, header);
  cpictcp::AddDataFlags(cpictcp::kFlagTurn, header);
  cpictcp::AddDataFlags(cpictcp::kFlagTurn, header);  // twice is once
  EXPECT_EQ(Hex(header, sizeof header), "5a03010000001234");
  cpictcp::FrameHeader decoded{};
  ASSERT_TRUE(cpictcp::DecodeHeader(header, &decoded));
  EXPECT_EQ(decoded.flags, cpictcp::kFlagTurn);
  EXPECT_EQ(decoded.length, 0x1234u);
  cpictcp::AddDataFlags(cpictcp::kFlagDeallocate, header);
  EXPECT_FALSE(cpictcp::DecodeHeader(header, &decoded))
      << "a record cannot both hand over the turn and deallocate";
}

TEST(TcpipWireTest, AnythingElseIsNotAFrame) {
  const char* kRows[] = {
      "5b03000000000000",  // wrong magic
      "5a00000000000000",  // no such type
      "5a07000000000000",  // nor this one
      "5a03040000000000",  // a flag data frames do not have
      "5a03000100000000",  // the reserved byte set
      "5a03000000008000",  // a record longer than 32767 bytes
      "5a04010000000000",  // flags on a turn
      "5a05000000000001",  // a payload on a deallocation
      "5a02000000000005",  // a reply of the wrong length
      "5a010000000007ff",  // an attach longer than any
  };
  for (const char* row : kRows) {
    SCOPED_TRACE(row);
    unsigned char header[cpictcp::kFrameHeaderLength];
    for (std::size_t i = 0; i < sizeof header; ++i) {
      header[i] = static_cast<unsigned char>(std::stoul(std::string(row + 2 * i, 2), nullptr, 16));
    }
    cpictcp::FrameHeader decoded{};
    EXPECT_FALSE(cpictcp::DecodeHeader(header, &decoded));
  }
}

TEST(TcpipWireTest, AnAttachRoundTripsAndAMalformedOneIsRefused) {
  cpictcp::Attach attach;
  attach.security_type = 2;
  attach.source_lu = "NET.A";
  attach.target_lu = "NET.B";
  attach.mode = "#INTER";
  attach.tp_name = "TP";
  attach.user_id = "alice";
  ASSERT_TRUE(attach.password.Assign("pw\0x", 4));
  std::vector<unsigned char> frame;
  ASSERT_TRUE(cpictcp::EncodeAttach(attach, &frame));
  cpictcp::FrameHeader header{};
  ASSERT_TRUE(cpictcp::DecodeHeader(frame.data(), &header));
  EXPECT_EQ(header.type, FrameType::kAttach);
  ASSERT_EQ(header.length, frame.size() - cpictcp::kFrameHeaderLength);
  cpictcp::Attach decoded;
  ASSERT_TRUE(
      cpictcp::DecodeAttach(frame.data() + cpictcp::kFrameHeaderLength, header.length, &decoded));
  EXPECT_EQ(decoded.source_lu, "NET.A");
  EXPECT_EQ(decoded.target_lu, "NET.B");
  EXPECT_EQ(decoded.mode, "#INTER");
  EXPECT_EQ(decoded.tp_name, "TP");
  EXPECT_EQ(decoded.user_id, "alice");
  EXPECT_EQ(decoded.security_type, 2);
  EXPECT_EQ(Hex(decoded.password.data(), decoded.password.size()), "70770078")
      << "the password whole, NUL included";
  for (std::size_t cut = 0; cut < header.length; ++cut) {
    cpictcp::Attach partial;
    EXPECT_FALSE(cpictcp::DecodeAttach(frame.data() + cpictcp::kFrameHeaderLength, cut, &partial))
        << "cut at " << cut;
  }
  frame.push_back(0);
  EXPECT_FALSE(cpictcp::DecodeAttach(frame.data() + cpictcp::kFrameHeaderLength, header.length + 1,
                                     &decoded))
      << "a byte beyond the last field";
  attach.tp_name.assign(256, 'T');
  EXPECT_FALSE(cpictcp::EncodeAttach(attach, &frame)) << "a field longer than 255 bytes";
}

// What follows the password says how the conversation runs: a mapped attach at sync level none
// ends there, as it always has, confirm adds one byte, and a basic attach two (the sync level,
// then the type). Any other ending is no attach.
TEST(TcpipWireTest, TheSyncLevelAndTheConversationTypeEndTheAttach) {
  cpictcp::Attach base;
  base.source_lu = "NET.A";
  base.target_lu = "NET.B";
  base.mode = "M";
  base.tp_name = "TP";
  std::vector<unsigned char> plain;
  ASSERT_TRUE(cpictcp::EncodeAttach(base, &plain));
  const struct {
    uint8_t sync_level, type;
    const char* trailer;
  } kRows[] = {{0, 1, ""}, {1, 1, "01"}, {0, 0, "0000"}, {1, 0, "0100"}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.trailer);
    cpictcp::Attach attach;
    attach.source_lu = base.source_lu;
    attach.target_lu = base.target_lu;
    attach.mode = base.mode;
    attach.tp_name = base.tp_name;
    attach.sync_level = row.sync_level;
    attach.conversation_type = row.type;
    std::vector<unsigned char> frame;
    ASSERT_TRUE(cpictcp::EncodeAttach(attach, &frame));
    ASSERT_GE(frame.size(), plain.size());
    EXPECT_EQ(
        Hex(frame.data() + cpictcp::kFrameHeaderLength, plain.size() - cpictcp::kFrameHeaderLength),
        Hex(plain.data() + cpictcp::kFrameHeaderLength,
            plain.size() - cpictcp::kFrameHeaderLength));
    EXPECT_EQ(Hex(frame.data() + plain.size(), frame.size() - plain.size()), row.trailer);
    cpictcp::Attach decoded;
    ASSERT_TRUE(cpictcp::DecodeAttach(frame.data() + cpictcp::kFrameHeaderLength,
                                      frame.size() - cpictcp::kFrameHeaderLength, &decoded));
    EXPECT_EQ(decoded.sync_level, row.sync_level);
    EXPECT_EQ(decoded.conversation_type, row.type);
  }
  const std::vector<std::vector<unsigned char>> kForeign = {
      {0x00}, {0x02}, {0x00, 0x01}, {0x02, 0x00}, {0x01, 0x00, 0x00}};
  for (const auto& trailer : kForeign) {
    std::vector<unsigned char> frame = plain;
    frame.insert(frame.end(), trailer.begin(), trailer.end());
    cpictcp::Attach decoded;
    EXPECT_FALSE(cpictcp::DecodeAttach(frame.data() + cpictcp::kFrameHeaderLength,
                                       frame.size() - cpictcp::kFrameHeaderLength, &decoded))
        << Hex(trailer.data(), trailer.size());
  }
}

}  // namespace
