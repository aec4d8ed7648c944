// tcp_config.h: the TCP/IP provider's configuration file, which stands in for an SNA stack's
// definitions: which LUs exist and where they listen, the side information, and the users that
// conversation security accepts.
//
// Operators read the file's manual page, cpictcp.conf(5) (doc/man/cpictcp.conf.5.scd): a new
// statement, limit or time-out goes there too, as the docs.man_pages test checks.
//
// The file is named by the CPICTCP_CONFIG environment variable. One statement per line; blank
// lines and lines whose first non-blank character is '#' are ignored ('#' elsewhere belongs to
// the text, as in the mode name #INTER). Names of LUs and symbolic destinations compare without
// regard to case; TP names and user ids compare exactly.
//
//   lu      <lu-name> [<host>:<port>]   an LU and the address it listens on; without an
//                                       address 127.0.0.1:0; port 0 takes any free port
//   local   <lu-name>                   the LU of this process (CPICTCP_LOCAL_LU overrides it)
//   rundir  <directory>                 where an LU listening on port 0 publishes the port it
//                                       got, in <lu-name>.addr, for its partners to read;
//                                       relative to the file's own directory; it must be
//                                       this user's (or root's) and writable by its owner
//                                       only, and files of other users in it are ignored
//   sidest  <sym-dest> <lu-name> <mode> <tp-name>   side information (sym-dest up to 8)
//   secure  <tp-name>                   conversations for this TP need a valid user id and
//                                       password
//   tp      <tp-name> [as <user>] <program> [<arg>...]  a TP the LU's listener starts for an
//                                       attach that no program of its process has named: the
//                                       program's absolute path and its arguments, words as
//                                       written, never given to a shell; with `as`, the
//                                       program runs as that user (a login name or a uid,
//                                       looked up as it starts), so that it cannot read the
//                                       key the listener holds
//   user    <user-id> <digest>          a user that conversation security accepts, as the
//                                       zeppasswd command prints the line
//
// TLS (TLS 1.3 on every connection unless the file says `tls off`); zepcert prints these:
//   key     <lu-name> <file>            the LU's private key (PEM), used when this process
//                                       speaks as that LU
//   cert    <lu-name> <file>            the LU's certificate (PEM)
//   pin     <lu-name> sha256:<64 hex>   the SHA-256 of the certificate the LU must present
//   ca      <lu-name> <file>            or: the CA certificates that must have signed the LU's
//                                       certificate, which must name the LU (subject
//                                       alternative name or common name)
//   tls     on|off                      off: plain TCP, accepted only when every LU's address
//                                       is a loopback address; then no password is ever sent
//                                       and a secure TP takes no conversation
// Limits and time-outs (what each bounds, and its default, are in struct Limits below):
//   limit   connections|conversations|handshakes|handshakes-per-address|checks|checks-per-lu|
//           sessions <n>
//   timeout connect|handshake|keepalive|idle|record|session <seconds>
// The provider's own log (every refusal and failure, each line with its time in UTC):
//   log     <file>|-                    '-' (the default): standard error; a file another
//                                       user owns, or others may read or write, is refused
// The file itself is refused when users other than its owner may write to it.
// Files named relative to the configuration file are taken from its directory.
#ifndef CPICTCP_TCP_CONFIG_H
#define CPICTCP_TCP_CONFIG_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tcp_seam.h"
#include "tcp_secret.h"

namespace cpictcp {

inline constexpr char kConfigVariable[] = "CPICTCP_CONFIG";
inline constexpr char kLocalLuVariable[] = "CPICTCP_LOCAL_LU";
inline constexpr std::size_t kMaxLuName = 17;  // network id, a dot and the LU name
inline constexpr std::size_t kMaxSymDest = 8;
inline constexpr std::size_t kMaxModeName = 8;
inline constexpr std::size_t kMaxTpName = 64;
inline constexpr std::size_t kMaxUserId = 64;

// The names a conversation carries. Each is printable ASCII without blanks, up to its maximum;
// a mode may be empty, the others may not.
enum class NameField { kLu, kSymDest, kMode, kTpName, kUserId };
bool Printable(std::string_view text);
bool FitsField(NameField field, std::string_view text);
// The name in capitals: LU names and symbolic destinations compare without regard to case, so
// a key made of one is made of this.
std::string UpperCased(std::string_view name);

struct LuEntry {
  std::string name;
  std::string host;
  uint16_t port = 0;
};

struct SideInfo {
  std::string sym_dest;
  std::string partner_lu;
  std::string mode;
  std::string tp_name;
};

// A transaction program the configuration defines: started for an attach (tcp_program.h).
struct TpDefinition {
  std::string tp_name;
  std::string program;
  std::vector<std::string> arguments;
  // The user the program runs as (its `as` word): a login name or a uid, looked up in the local
  // user database as the program starts; empty: the starting process's own user.
  std::string user = {};
};

inline constexpr std::size_t kMaxRunAsUser = 32;
// Whether a word may name the user of a tp statement: a login name of letters, digits, '.',
// '_' and '-' (not first), or a uid, up to kMaxRunAsUser characters.
bool ValidRunAsUser(std::string_view user);

struct UserEntry {
  std::string user_id;
  PasswordDigest digest;
};

inline constexpr std::size_t kPinLength = 32;  // SHA-256

// How this process proves it is an LU, and how a partner LU proves it.
struct LuCredentials {
  std::string lu;
  std::string key_file;
  std::string cert_file;
  bool has_pin = false;
  unsigned char pin[kPinLength] = {};
  std::string ca_file;
};

// Set by the limit and timeout statements; each member's initialiser is its default.
struct Limits {
  // limit connections: connections of this process at once; a kept session counts as one.
  uint32_t connections = 256;
  // limit conversations: conversations of this process at once.
  uint32_t conversations = 256;
  // limit handshakes: connections not yet attached (in their TLS handshake or before their
  // attach is judged) at once; they count against neither connections nor conversations.
  uint32_t handshakes = 128;
  // limit handshakes-per-address: of those, from one address at once. At either limit the
  // oldest of the address that holds the most makes room for a new one.
  uint32_t handshakes_per_address = 16;
  // limit checks: password checks at once; more wait.
  uint32_t checks = 4;
  // limit checks-per-lu: of those, password checks for attaches from one partner LU at once, so
  // that one partner's failing attempts cannot take the places another's need; more wait.
  uint32_t checks_per_lu = 2;
  // timeout connect: to reach a partner.
  uint32_t connect_seconds = 5;
  // timeout handshake: for TLS and the attach, each way.
  uint32_t handshake_seconds = 10;
  // timeout keepalive: a silent connection is probed, and a partner whose machine or process
  // died, or that takes none of what is sent to it, is given up, within about this time.
  uint32_t keepalive_seconds = 60;
  // timeout idle: a receive that waits longer ends the conversation; 0: no limit.
  uint32_t idle_seconds = 0;
  // timeout record: a record (or a frame) that has begun arriving must be complete within this
  // time, whatever timeout idle says, or the conversation ends.
  uint32_t record_seconds = 60;
  // limit sessions: connections kept, once a conversation has ended normally, for later
  // conversations with the same partner LU and mode; 0: none, each conversation has a
  // connection of its own.
  uint32_t sessions = 0;
  // timeout session: a kept connection with no conversation for longer is closed.
  uint32_t session_seconds = 60;

  // The time-outs as the waits take them, in milliseconds; IdleMs is kWaitForever without one.
  int ConnectMs() const { return Milliseconds(connect_seconds); }
  int HandshakeMs() const { return Milliseconds(handshake_seconds); }
  int IdleMs() const { return idle_seconds > 0 ? Milliseconds(idle_seconds) : kWaitForever; }
  int RecordMs() const { return Milliseconds(record_seconds); }
  int SessionMs() const { return Milliseconds(session_seconds); }

 private:
  // The parser allows a day at most, so this cannot overflow.
  static int Milliseconds(uint32_t seconds) { return static_cast<int>(seconds) * 1000; }
};

struct Config {
  std::string path;
  std::string local_lu;
  std::string rundir;  // empty: ports are not published
  std::vector<LuEntry> lus;
  std::vector<SideInfo> sides;
  std::vector<std::string> secure_tps;
  std::vector<TpDefinition> tps;
  std::vector<UserEntry> users;
  std::vector<LuCredentials> credentials;
  bool tls = true;
  std::string log_file;  // empty: standard error
  Limits limits;

  const LuEntry* FindLu(std::string_view name) const;
  const SideInfo* FindSide(std::string_view sym_dest) const;
  const UserEntry* FindUser(std::string_view user_id) const;
  // The iterations of the table's most expensive line (the least allowed when there is none):
  // what a check of an unknown user costs, so that its time tells nothing.
  uint32_t MostIterations() const;
  bool IsSecure(std::string_view tp_name) const;
  // The tp statement for a TP name (compared exactly, as TP names are); null when none.
  const TpDefinition* FindTp(std::string_view tp_name) const;
  // The LU this process speaks as: CPICTCP_LOCAL_LU when set, else the local statement.
  std::string LocalLuName() const;
  // Where the LU publishes its address when it listens on port 0.
  std::string AddressFile(const LuEntry& lu) const;
  // The key, certificate, pin or CA file of an LU; null when the file names none.
  const LuCredentials* FindCredentials(std::string_view lu) const;
};

// True for a path that is absolute on POSIX (/...) or on Windows (C:\... or \\server\...):
// one file is read by the programs of both systems. Where a program is started, the system's
// own rule decides as well.
bool IsAbsoluteProgramPath(std::string_view path);

// True for an address on this machine's loopback interface: 127.0.0.0/8, ::1 or localhost.
bool IsLoopbackHost(std::string_view host);

// Parses the text of a configuration file; base_dir resolves a relative rundir. On failure
// returns false and *error holds "line N: what is wrong".
bool ParseConfig(std::string_view text, const std::string& base_dir, Config* config,
                 std::string* error);

// Reads and parses the file that CPICTCP_CONFIG names. Returns 0, or an errno value (ENOENT when
// the variable is unset, EINVAL for a file that does not parse) with *error explaining it.
int LoadConfig(Config* config, std::string* error);

// The configuration as LoadConfig gives it, read once per process and again only when the file
// named, its size or its modification time changed. Null and *error_code, *error on failure.
std::shared_ptr<const Config> CurrentConfig(int* error_code, std::string* error);

bool NamesEqual(std::string_view a, std::string_view b);

// "host:port" or "[v6-address]:port"; false when malformed.
bool ParseAddress(std::string_view text, std::string* host, uint16_t* port);
// The same text from a host and a port, as the address files and the log show an address.
std::string AddressText(const std::string& host, uint16_t port);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_CONFIG_H
