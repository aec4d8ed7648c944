// tcp_wire.h: what two TCP/IP providers say to each other over one TCP connection, which
// carries one conversation at a time.
//
// Every message is a frame: an 8-byte header (magic 'Z', type, flags, a zero byte, payload
// length big-endian) and the payload. The allocating side opens with kAttach and waits for
// kAttachReply. After that the side holding the send right sends kData frames, one per send
// call, and ends its turn or the conversation in the same write as its last record when it can
// (flags on that kData frame), or with a frame of its own (kTurn, kDeallocate) when that record
// has already gone out. Either side may send kAbend at any time.
//
// At sync level confirm the sender may ask for a confirmation after a record (kFlagConfirm on
// it, or a kConfirm frame of its own, each with the turn or the deallocation that goes with
// it) and then reads the partner's answer: kConfirmed, or kError. kError is Send_Error: from
// the side holding the send right it goes in its stream like a record; from the receiving side
// it refuses what the sender is still sending, and everything the partner sends after it up to
// its kErrorSeen (the partner's sign that it has learned of the error) is dropped. kRequestToSend
// may come from the receiving side at any time.
//
// Once a conversation has ended normally, the accepting side may keep the connection as a
// session for a later conversation between the same two LUs: it then sends kFree, after which
// the next frame on the connection is the allocating side's next kAttach, judged like a first.
// The allocating side takes the connection for a new conversation only after it has read
// kFree, so no frame of the old conversation can reach the new one.
#ifndef CPICTCP_TCP_WIRE_H
#define CPICTCP_TCP_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cpictcp {

enum class FrameType : uint8_t {
  kAttach = 1,
  kAttachReply = 2,
  kData = 3,
  kTurn = 4,
  kDeallocate = 5,
  kAbend = 6,
  kFree = 8,
  kConfirm = 9,
  kConfirmed = 10,
  kError = 11,
  kErrorSeen = 12,
  kRequestToSend = 13,
};

// Flags of a kData frame: what the sender did right after this record.
inline constexpr uint8_t kFlagTurn = 0x01;        // handed over the send right
inline constexpr uint8_t kFlagDeallocate = 0x02;  // deallocated normally
inline constexpr uint8_t kFlagConfirm = 0x08;     // asked for a confirmation (kData only)
// Flag of a kError frame: the error purged what the partner was sending (else it is an error
// in the stream, after the records before it).
inline constexpr uint8_t kFlagPurging = 0x01;

inline constexpr std::size_t kFrameHeaderLength = 8;
// A kAttachReply frame: the header and the verdict, a CPI-C return code big-endian.
inline constexpr std::size_t kReplyFrameLength = kFrameHeaderLength + 4;
// The largest record one send call may carry, as mapped conversations allow.
inline constexpr uint32_t kMaxRecordLength = 32767;
inline constexpr uint32_t kMaxAttachLength = 6 * 256 + 3;
inline constexpr uint8_t kWireVersion = 1;

struct FrameHeader {
  FrameType type;
  uint8_t flags;
  uint32_t length;
};

void EncodeHeader(FrameType type, uint8_t flags, uint32_t length,
                  unsigned char out[kFrameHeaderLength]);
// Adds flags to a kData header already encoded, as the turn or the deallocation that follows
// the record is decided once the record is buffered.
void AddDataFlags(uint8_t flags, unsigned char header[kFrameHeaderLength]);
// False for anything that is not a frame of this protocol: wrong magic, unknown type, flags on
// a frame that has none, or a payload length the type does not allow.
bool DecodeHeader(const unsigned char in[kFrameHeaderLength], FrameHeader* header);

// The fixed-size secret of an allocation; wiped when it goes out of scope.
class Secret {
 public:
  static constexpr std::size_t kCapacity = 255;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();
  // False (and nothing kept) when length exceeds kCapacity.
  bool Assign(const void* data, std::size_t length);
  void Clear();
  const unsigned char* data() const { return bytes_; }
  std::size_t size() const { return length_; }

 private:
  unsigned char bytes_[kCapacity] = {};
  std::size_t length_ = 0;
};

struct Attach {
  uint8_t version = kWireVersion;
  uint8_t security_type = 0;  // XC_SECURITY_NONE or XC_SECURITY_PROGRAM
  std::string source_lu;
  std::string target_lu;
  std::string mode;
  std::string tp_name;
  std::string user_id;
  Secret password;
  // CM_NONE or CM_CONFIRM; an attach at sync level none carries no byte for it, as before.
  uint8_t sync_level = 0;
  // CM_MAPPED_CONVERSATION or CM_BASIC_CONVERSATION. A basic attach ends with two bytes, the
  // sync level and then the type; a mapped one carries neither byte, as before, or the one of
  // sync level confirm.
  uint8_t conversation_type = 1;
};

// The whole kAttach frame, header included. The buffer holds the password: the caller wipes it
// with SeamCleanse once it has been sent. False when a field is longer than 255 bytes.
bool EncodeAttach(const Attach& attach, std::vector<unsigned char>* frame);
// Parses a kAttach payload; false when it is malformed.
bool DecodeAttach(const unsigned char* payload, std::size_t length, Attach* attach);

void EncodeReply(int32_t rc, unsigned char out[kReplyFrameLength]);
int32_t DecodeReply(const unsigned char payload[4]);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_WIRE_H
