// The accepting side's judgement of an attach, as a table: each row changes one thing of an
// attach that is accepted, or two where which check comes first matters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tcp_attach.h"
#include "zepcc62a.h"

namespace {

using cpictcp::Attach;
using cpictcp::AttachScene;
using cpictcp::Config;
using cpictcp::Verdict;

// The two fill bytes are bitwise opposites, so a hash filled with one differs from a pin filled
// with the other in every byte.
constexpr unsigned char kPartnerHash = 0xA5;
constexpr unsigned char kOtherHash = 0x5A;

// What the table's rows start from: this process is NET.B, its programs have named TP1 and
// SECTP (a secure TP), and NET.A, pinned, comes over TLS with its own certificate; NET.C has
// only a CA file, and NET.D nothing at all.
struct Case {
  // The scene holds pointers to this config and to the hash below, so a Case must stay where it
  // was built: a copy's scene would still point into the original. The rows therefore change a
  // Case through a reference.
  Config config;
  AttachScene scene;
  Attach attach;
  // The certificate hash the partner presents. The scene points at these bytes, so a row that
  // overwrites them presents another certificate without touching the scene.
  unsigned char hash[cpictcp::kCertificateHashLength];

  Case() {
    config.secure_tps = {"SECTP"};
    // With a limit of 2, a scene that already counts 1 conversation admits one more, and a scene
    // that counts 2 is refused.
    config.limits.conversations = 2;
    cpictcp::LuCredentials pinned;
    pinned.lu = "NET.A";
    pinned.has_pin = true;
    // The pin gets the same fill as the presented hash, which is what makes NET.A's certificate
    // match until a row refills the hash with kOtherHash.
    std::memset(pinned.pin, kPartnerHash, sizeof pinned.pin);
    config.credentials.push_back(pinned);
    cpictcp::LuCredentials signed_by;
    signed_by.lu = "NET.C";
    signed_by.ca_file = "ca.pem";
    config.credentials.push_back(signed_by);
    std::memset(hash, kPartnerHash, sizeof hash);
    scene.config = &config;
    scene.local_lu = "NET.B";
    // SECTP is named here as well as marked secure, so when a row refuses it the cause is its
    // security and not an unknown TP name.
    scene.local_tps = {"TP1", "SECTP"};
    scene.secure = true;
    scene.peer.hash = hash;
    attach.source_lu = "NET.A";
    attach.target_lu = "NET.B";
    attach.mode = "#INTER";
    attach.tp_name = "TP1";
    // Without a security type the base attach asks for no password check; rows that want one set
    // the type and a user id together.
    attach.security_type = XC_SECURITY_NONE;
  }
};

TEST(TcpipAttachTest, EachRuleOfAdmissionGivesItsVerdict) {
  constexpr bool kMalformed = true;
  constexpr bool kCheck = true;
  const struct {
    const char* what;
    std::function<void(Case&)> change;
    int32_t code;
    // Tells apart refusals that share CM_ALLOCATE_FAILURE_NO_RETRY: an empty source LU is
    // malformed, whereas an empty target LU is merely not this LU and leaves the flag false.
    bool malformed;
    // Set for an attach that is admitted as far as these rules go but whose password is still to
    // be verified by the caller.
    bool check_password;
  } kRows[] = {
      {"the attach as it starts", [](Case&) {}, CM_OK, false, false},
      {"the LU named in other case", [](Case& c) { c.attach.target_lu = "net.b"; }, CM_OK, false,
       false},
      {"no LU named", [](Case& c) { c.attach.target_lu.clear(); }, CM_ALLOCATE_FAILURE_NO_RETRY,
       false, false},
      {"another LU named", [](Case& c) { c.attach.target_lu = "NET.X"; },
       CM_ALLOCATE_FAILURE_NO_RETRY, false, false},
      {"no source LU", [](Case& c) { c.attach.source_lu.clear(); }, CM_ALLOCATE_FAILURE_NO_RETRY,
       kMalformed, false},
      {"a source LU too long", [](Case& c) { c.attach.source_lu = std::string(18, 'A'); },
       CM_ALLOCATE_FAILURE_NO_RETRY, kMalformed, false},
      {"a blank in the TP name", [](Case& c) { c.attach.tp_name = "T P"; },
       CM_ALLOCATE_FAILURE_NO_RETRY, kMalformed, false},
      {"a control character in the user id", [](Case& c) { c.attach.user_id = "al\x1b"; },
       CM_ALLOCATE_FAILURE_NO_RETRY, kMalformed, false},
      {"a mode of a byte above ASCII", [](Case& c) { c.attach.mode = "\xC9NTER"; },
       CM_ALLOCATE_FAILURE_NO_RETRY, kMalformed, false},
      {"a certificate other than the one pinned",
       [](Case& c) { std::memset(c.hash, kOtherHash, sizeof c.hash); }, CM_SECURITY_NOT_VALID,
       false, false},
      {"a partner LU the file has no pin or ca for", [](Case& c) { c.attach.source_lu = "NET.D"; },
       CM_SECURITY_NOT_VALID, false, false},
      {"a partner LU with a CA file and no chain to check",
       [](Case& c) { c.attach.source_lu = "NET.C"; }, CM_SECURITY_NOT_VALID, false, false},
      {"a TP no program has named", [](Case& c) { c.attach.tp_name = "TP2"; },
       CM_TPN_NOT_RECOGNIZED, false, false},
      {"TP names compare exactly", [](Case& c) { c.attach.tp_name = "tp1"; }, CM_TPN_NOT_RECOGNIZED,
       false, false},
      {"the cmaccp queue full", [](Case& c) { c.scene.waiting = cpictcp::kMaxWaitingAttaches; },
       CM_TP_NOT_AVAILABLE_RETRY, false, false},
      {"the conversations limit reached", [](Case& c) { c.scene.conversations = 2; },
       CM_TP_NOT_AVAILABLE_RETRY, false, false},
      {"one place left", [](Case& c) { c.scene.conversations = 1; }, CM_OK, false, false},
      {"a user id and password over TLS",
       [](Case& c) {
         // The row gives no password: the judgement does not verify one, it only reports through
         // check_password that this has to happen.
         c.attach.security_type = XC_SECURITY_PROGRAM;
         c.attach.user_id = "alice";
       },
       CM_OK, false, kCheck},
      {"the secure TP with a user id and password",
       [](Case& c) {
         c.attach.tp_name = "SECTP";
         c.attach.security_type = XC_SECURITY_PROGRAM;
         c.attach.user_id = "alice";
       },
       CM_OK, false, kCheck},
      {"the secure TP without a user id", [](Case& c) { c.attach.tp_name = "SECTP"; },
       CM_SECURITY_NOT_VALID, false, false},
      {"a security type the protocol does not know", [](Case& c) { c.attach.security_type = 1; },
       CM_SECURITY_NOT_VALID, false, false},
      {"plain TCP: no certificate asked for",
       [](Case& c) {
         // NET.D has neither pin nor CA file and is refused over TLS in an earlier row. Here the
         // same LU passes, because without TLS no certificate is judged.
         c.scene.secure = false;
         c.scene.peer.hash = nullptr;
         c.attach.source_lu = "NET.D";
       },
       CM_OK, false, false},
      {"plain TCP and a password",
       [](Case& c) {
         // The same type and user id are admitted over TLS, so the refusal comes from the plain
         // connection alone.
         c.scene.secure = false;
         c.attach.security_type = XC_SECURITY_PROGRAM;
         c.attach.user_id = "alice";
       },
       CM_SECURITY_NOT_VALID, false, false},
      {"plain TCP and the secure TP",
       [](Case& c) {
         c.scene.secure = false;
         c.attach.tp_name = "SECTP";
       },
       CM_SECURITY_NOT_VALID, false, false},
      // Which check comes first.
      {"malformed names before the LU",
       [](Case& c) {
         // Both faults give the same code, so the malformed flag is what shows that the names were
         // checked first.
         c.attach.tp_name.clear();
         c.attach.target_lu = "NET.X";
       },
       CM_ALLOCATE_FAILURE_NO_RETRY, kMalformed, false},
      {"the LU before the certificate",
       [](Case& c) {
         c.attach.target_lu = "NET.X";
         std::memset(c.hash, kOtherHash, sizeof c.hash);
       },
       CM_ALLOCATE_FAILURE_NO_RETRY, false, false},
      {"the certificate before the TP: an unproven partner learns nothing of the TPs",
       [](Case& c) {
         // Checked the other way round, the unknown TP2 would answer CM_TPN_NOT_RECOGNIZED and so
         // tell the partner which names exist.
         c.attach.tp_name = "TP2";
         std::memset(c.hash, kOtherHash, sizeof c.hash);
       },
       CM_SECURITY_NOT_VALID, false, false},
      {"the TP before the limit",
       [](Case& c) {
         c.attach.tp_name = "TP2";
         c.scene.conversations = 2;
       },
       CM_TPN_NOT_RECOGNIZED, false, false},
      {"the limit before the security",
       [](Case& c) {
         // SECTP over plain TCP would give CM_SECURITY_NOT_VALID by itself; the retry code shows
         // that the limit was looked at before it.
         c.scene.secure = false;
         c.attach.tp_name = "SECTP";
         c.scene.conversations = 2;
       },
       CM_TP_NOT_AVAILABLE_RETRY, false, false},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    // A fresh Case for each row keeps one row's change from leaking into the next.
    Case c;
    row.change(c);
    const Verdict verdict = cpictcp::JudgeAttach(c.scene, c.attach);
    EXPECT_EQ(verdict.code, row.code) << verdict.why;
    EXPECT_EQ(verdict.malformed, row.malformed);
    EXPECT_EQ(verdict.check_password, row.check_password);
    // A verdict carries a reason exactly when it refuses: an empty one on a refusal fails here,
    // and so does a reason given with CM_OK.
    EXPECT_EQ(verdict.why.empty(), row.code == CM_OK) << verdict.why;
    EXPECT_FALSE(verdict.start_program) << "the file defines no TP";
  }
}

// A TP the file defines is started only for an attach that every other rule admits, and only
// when no program of this process has named it.
TEST(TcpipAttachTest, ADefinedTpIsStartedOnlyWhenAdmittedAndNotNamedHere) {
  constexpr bool kStart = true;
  const struct {
    const char* what;
    std::function<void(Case&)> change;
    int32_t code;
    bool start;
  } kRows[] = {
      {"a defined TP no program has named", [](Case& c) { c.attach.tp_name = "DEFTP"; }, CM_OK,
       kStart},
      {"a TP both named and defined: the program that named it serves it",
       [](Case& c) {
         // The attach already asks for TP1, which is in local_tps, so adding a definition is
         // enough to make the TP both named and defined.
         c.config.tps.push_back({"TP1", "/bin/tp1", {}});
       },
       CM_OK, false},
      {"a defined TP with no program listening at all",
       [](Case& c) {
         // Starting a defined TP must not depend on this process having named any TP, so the list
         // is emptied altogether.
         c.scene.local_tps.clear();
         c.attach.tp_name = "DEFTP";
       },
       CM_OK, kStart},
      {"defined TPs compare exactly", [](Case& c) { c.attach.tp_name = "deftp"; },
       CM_TPN_NOT_RECOGNIZED, false},
      {"a defined TP from a partner whose certificate is not the one pinned",
       [](Case& c) {
         c.attach.tp_name = "DEFTP";
         std::memset(c.hash, kOtherHash, sizeof c.hash);
       },
       CM_SECURITY_NOT_VALID, false},
      {"a defined TP at the conversations limit",
       [](Case& c) {
         c.attach.tp_name = "DEFTP";
         c.scene.conversations = 2;
       },
       CM_TP_NOT_AVAILABLE_RETRY, false},
      {"a defined secure TP without a user id", [](Case& c) { c.attach.tp_name = "SECDEF"; },
       CM_SECURITY_NOT_VALID, false},
      {"a defined secure TP over plain TCP",
       [](Case& c) {
         c.scene.secure = false;
         c.attach.tp_name = "SECDEF";
       },
       CM_SECURITY_NOT_VALID, false},
      {"a defined secure TP with a user id: started once the password is checked",
       [](Case& c) {
         // Both flags are expected here: start_program says what to run, and check_password says
         // that the password has to be verified as well.
         c.attach.tp_name = "SECDEF";
         c.attach.security_type = XC_SECURITY_PROGRAM;
         c.attach.user_id = "alice";
       },
       CM_OK, kStart},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    Case c;
    // The definitions go in before the row's change, because one row appends TP1 to them and a
    // later assignment would wipe it out.
    c.config.tps = {{"DEFTP", "/bin/deftp", {}}, {"SECDEF", "/bin/secdef", {"-x"}}};
    // Appended, so that SECTP stays secure too. SECDEF needs both entries: the one above defines
    // its program, this one makes it demand a user id.
    c.config.secure_tps.push_back("SECDEF");
    row.change(c);
    const Verdict verdict = cpictcp::JudgeAttach(c.scene, c.attach);
    EXPECT_EQ(verdict.code, row.code) << verdict.why;
    // A refused attach starts nothing, whatever the flag would say.
    EXPECT_EQ(verdict.code == CM_OK && verdict.start_program, row.start);
    // Worked out from the row instead of listed in it: the last row is admitted with a user id and
    // expects true, while a refused row expects false whatever its security type.
    EXPECT_EQ(verdict.check_password,
              row.code == CM_OK && c.attach.security_type == XC_SECURITY_PROGRAM);
  }
}

}  // namespace
