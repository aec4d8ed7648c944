// Reading and judging an attach.
#include "tcp_attach.h"

#include <algorithm>

#include "tcp_seam.h"
#include "zepcc62a.h"

namespace cpictcp {
namespace {

// The names go into the log, so they must be the names the setters would have taken; the
// target LU and the user id may be left out.
bool AttachWellFormed(const Attach& attach) {
  const auto optional = [](NameField field, const std::string& text) {
    return text.empty() || FitsField(field, text);
  };
  return FitsField(NameField::kLu, attach.source_lu) &&
         optional(NameField::kLu, attach.target_lu) && FitsField(NameField::kMode, attach.mode) &&
         FitsField(NameField::kTpName, attach.tp_name) &&
         optional(NameField::kUserId, attach.user_id);
}

Verdict Refuse(int32_t code, std::string why) {
  Verdict verdict;
  verdict.code = code;
  verdict.why = std::move(why);
  return verdict;
}

}  // namespace

AttachRead ReadAttach(Link& link, int first_wait_ms, int rest_ms, Attach* attach) {
  unsigned char bytes[kFrameHeaderLength];
  int error = 0;
  FrameHeader header{};
  RecvResult got = link.Read(bytes, sizeof bytes, first_wait_ms, &error);
  if (got == RecvResult::kOk) {
    if (!DecodeHeader(bytes, &header) || header.type != FrameType::kAttach) {
      return AttachRead::kForeign;
    }
    std::vector<unsigned char> payload(header.length);
    got = link.Read(payload.data(), payload.size(), rest_ms, &error);
    const bool parsed =
        got == RecvResult::kOk && DecodeAttach(payload.data(), payload.size(), attach);
    SeamCleanse(payload.data(), payload.size());
    link.CleanseRead();
    if (parsed) return AttachRead::kAttach;
    if (got == RecvResult::kOk) return AttachRead::kForeign;
  }
  return got == RecvResult::kTimeout ? AttachRead::kTimeout : AttachRead::kClosed;
}

Verdict JudgeAttach(const AttachScene& scene, const Attach& attach) {
  const Config& config = *scene.config;
  if (!AttachWellFormed(attach)) {
    Verdict verdict = Refuse(CM_ALLOCATE_FAILURE_NO_RETRY, "malformed names");
    verdict.malformed = true;
    return verdict;
  }
  if (!NamesEqual(attach.target_lu, scene.local_lu)) {
    return Refuse(CM_ALLOCATE_FAILURE_NO_RETRY, "it is for LU " + attach.target_lu +
                                                    ", and this process is LU " + scene.local_lu);
  }
  std::string why;
  if (scene.secure && !CertificateMatches(config, attach.source_lu, scene.peer, &why)) {
    return Refuse(CM_SECURITY_NOT_VALID, "the certificate does not prove the LU claimed: " + why);
  }
  // A TP a program here has named is served by that program; only one no program has named is
  // started, so a program started by hand keeps its TP.
  const bool named = std::find(scene.local_tps.begin(), scene.local_tps.end(), attach.tp_name) !=
                     scene.local_tps.end();
  const bool defined = !named && config.FindTp(attach.tp_name) != nullptr;
  if (!named && !defined) {
    return Refuse(CM_TPN_NOT_RECOGNIZED, "no program here has named the TP");
  }
  // Attaches waiting for cmaccp hold their conversations' places, so the count covers them.
  if (scene.waiting >= kMaxWaitingAttaches || scene.conversations >= config.limits.conversations) {
    return Refuse(CM_TP_NOT_AVAILABLE_RETRY,
                  "too many conversations at once (limit conversations " +
                      std::to_string(config.limits.conversations) + ")");
  }
  const bool secure_tp = config.IsSecure(attach.tp_name);
  if (!scene.secure && (secure_tp || attach.security_type != XC_SECURITY_NONE)) {
    return Refuse(CM_SECURITY_NOT_VALID, "conversation security needs TLS, and it is off");
  }
  Verdict verdict;
  verdict.start_program = defined;
  if (attach.security_type == XC_SECURITY_PROGRAM) {
    verdict.check_password = true;
  } else if (attach.security_type != XC_SECURITY_NONE || secure_tp) {
    return Refuse(CM_SECURITY_NOT_VALID, "the TP is secure and no user id was given");
  }
  return verdict;
}

}  // namespace cpictcp
