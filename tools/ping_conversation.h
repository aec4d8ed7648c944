// ping_conversation.h: zepping's conversation through the module. It binds the CPI-C provider,
// allocates a conversation to a partner LU or a symbolic destination, sends a segment in pieces,
// receives one, and ends the conversation; a failing call is told on standard error with its
// report. Each call that waits for the partner is told to a watch before and after it, for the
// run's time-out and for what a summary says it was waiting for.
#ifndef ZEP_TOOLS_PING_CONVERSATION_H
#define ZEP_TOOLS_PING_CONVERSATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "host_plumbing.h"
#include "ping_measurements.h"

namespace zeptool {

class CallWatch {
 public:
  virtual void Calling(const char* call, uint32_t turn) = 0;
  virtual void Returned() = 0;

 protected:
  ~CallWatch() = default;
};

// Where the conversation goes: a partner LU with its mode and TP, or a symbolic destination,
// with a user id for conversation security or none.
struct PingPartner {
  std::string partner;
  std::string mode;
  std::string tp;
  std::string destination;
  std::string user;
};

class PingConversation {
 public:
  PingConversation(const char* tool, bool verbose, CallWatch* watch);
  PingConversation(const PingConversation&) = delete;
  PingConversation& operator=(const PingConversation&) = delete;

  // Binds the module to the provider the libraries name; false, told, when it cannot.
  bool Bind(const std::vector<std::string>& libraries);
  // Allocates the conversation (after Bind); `password` goes with a user id. False, told, when
  // the module refuses; *took is how long the allocation took.
  bool Allocate(const PingPartner& to, const char* password, PingClock::duration* took);
  // The partner as the conversation block names it, once allocated.
  const std::string& partner() const { return partner_; }

  // One segment in `pieces` sends, as evenly as they divide.
  bool Send(const unsigned char* segment, uint32_t length, uint32_t pieces, uint32_t turn);
  // One segment into *out.
  bool Receive(uint32_t turn, std::vector<unsigned char>* out);
  bool PartnerDeallocated() const { return conv_.block.PartnerDeallocated != 0; }

  // Ends the conversation with flush (how 0) or abnormally (CCI_FREE_ABEND); false, told, when
  // the deallocation's CPI-C code is not CM_OK.
  bool Release(uint32_t how, uint32_t turn);
  // After a failure the conversation ends abnormally; a provider that already ended it answers
  // with a state check, which says nothing new.
  void Abandon();

 private:
  void Failed(const char* call, uint32_t rc);

  const char* tool_;
  bool verbose_;
  CallWatch* watch_;
  cciCallEnv env_;
  cciChannelDef def_{};
  Conversation conv_;
  std::string partner_;
};

}  // namespace zeptool

#endif  // ZEP_TOOLS_PING_CONVERSATION_H
