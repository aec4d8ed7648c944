// The TLS engine on its own: two engines in one process, their bytes carried between them by the
// test in pieces of its choosing, without a socket. What the provider's connections rely on is
// proved here directly: the handshake's steps, both certificates' digests, data both ways in
// every size, resumption, the end of a session, a broken byte stream, and many handshakes driven
// by one thread at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "self_signed.h"
#include "tcp_tls.h"
#include "tcpip_fixture.h"

namespace {

using cpictcp::TlsEngine;
using cpictcp::TlsEnginePtr;
using cpictcp::TlsRole;
using cpictcp::TlsStep;

constexpr auto kTestLimit = std::chrono::seconds(60);

struct Identity {
  cpictcp::TlsContextPtr context;
  std::vector<unsigned char> digest;
};

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

class TlsEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cpictcp::SeamTlsAvailable()) return;
    const std::string dir = zeptest::MakeTempFolder("tls_engine");
    ASSERT_FALSE(dir.empty());
    for (auto [name, identity] : {std::pair{"CLIENT", &client_}, std::pair{"SERVER", &server_}}) {
      std::string pin, why;
      const std::string key = dir + "/" + name + ".key";
      const std::string cert = dir + "/" + name + ".crt";
      ASSERT_TRUE(cpictcp::MakeSelfSigned(name, key, cert, 1, &pin, &why)) << why;
      identity->context = cpictcp::SeamTlsContext(key, cert, &why);
      ASSERT_NE(identity->context, nullptr) << why;
      identity->digest = FromHex(pin);
    }
  }
  void SetUp() override {
    if (!cpictcp::SeamTlsAvailable()) GTEST_SKIP() << "this build has no TLS engine";
  }

  static TlsEnginePtr New(const Identity& identity, TlsRole role,
                          const cpictcp::TlsTicketPtr& ticket = nullptr) {
    std::string why;
    TlsEnginePtr engine = cpictcp::SeamTlsEngine(identity.context, role, ticket, &why);
    EXPECT_NE(engine, nullptr) << why;
    return engine;
  }

  // Moves at most piece bytes of from's output into to, as one receive would; the count moved.
  static std::size_t Carry(TlsEngine& from, TlsEngine& to, std::size_t piece) {
    const auto output = from.Output();
    const auto room = to.ReceiveRoom();
    std::size_t count = output.size() < piece ? output.size() : piece;
    if (count > room.size()) count = room.size();
    if (count == 0) return 0;
    std::memcpy(room.data(), output.data(), count);
    to.Received(count);
    from.Sent(count);
    return count;
  }

  // Steps both handshakes, carrying bytes piece at a time, until both are done or one fails.
  static bool Handshake(TlsEngine& client, TlsEngine& server, std::size_t piece) {
    TlsStep c = TlsStep::kWantWrite, s = TlsStep::kWantRead;
    for (int round = 0; round < 100000; ++round) {
      if (c != TlsStep::kDone) c = client.Handshake();
      Carry(client, server, piece);
      if (s != TlsStep::kDone) s = server.Handshake();
      Carry(server, client, piece);
      if (c == TlsStep::kFailed || s == TlsStep::kFailed || c == TlsStep::kClosed ||
          s == TlsStep::kClosed) {
        return false;
      }
      if (c == TlsStep::kDone && s == TlsStep::kDone) return true;
    }
    return false;
  }

  // Encrypts data at one end and decrypts it at the other, piece by piece; what arrived.
  static std::string Pass(TlsEngine& from, TlsEngine& to, const std::string& data,
                          std::size_t piece) {
    EXPECT_TRUE(from.Encrypt(data.data(), data.size())) << from.Failure();
    std::string arrived;
    std::vector<char> chunk(7000);
    while (arrived.size() < data.size()) {
      std::size_t got = 0;
      const TlsStep step = to.Decrypt(chunk.data(), chunk.size(), &got);
      if (step == TlsStep::kDone) {
        arrived.append(chunk.data(), got);
        continue;
      }
      if (step != TlsStep::kWantRead || Carry(from, to, piece) == 0) break;
    }
    return arrived;
  }

  static std::vector<unsigned char> Digest(const TlsEngine& engine) {
    std::vector<unsigned char> digest(cpictcp::kCertificateHashLength);
    EXPECT_TRUE(engine.PeerDigest(digest.data()));
    return digest;
  }

  static Identity client_, server_;
  zeptest::Watchdog watchdog_{kTestLimit, "tcpip_tls_engine_test: a test did not finish"};
};

Identity TlsEngineTest::client_;
Identity TlsEngineTest::server_;

std::string Pattern(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return text;
}

// The handshake in pieces from one byte to whole flights, then data both ways in sizes around a
// record's, each arriving whole and in order; each side's digest names the other's certificate.
TEST_F(TlsEngineTest, HandshakeAndDataSurviveAnyCuttingOfTheByteStream) {
  const std::size_t kPieces[] = {1, 5, 100, 1500, 1 << 20};
  const std::size_t kSizes[] = {1, 255, 16384, 16385, 100000, 300000};
  for (const std::size_t piece : kPieces) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    TlsEnginePtr client = New(client_, TlsRole::kClient);
    TlsEnginePtr server = New(server_, TlsRole::kServer);
    ASSERT_TRUE(Handshake(*client, *server, piece))
        << client->Failure() << " / " << server->Failure();
    EXPECT_EQ(Digest(*client), server_.digest);
    EXPECT_EQ(Digest(*server), client_.digest);
    EXPECT_FALSE(client->Resumed());
    if (piece > 16) {  // one byte at a time takes a while for the largest sizes
      for (const std::size_t size : kSizes) {
        const std::string data = Pattern(size);
        EXPECT_EQ(Pass(*client, *server, data, piece), data) << size << " bytes to the server";
        EXPECT_EQ(Pass(*server, *client, data, piece), data) << size << " bytes to the client";
      }
    } else {
      const std::string data = Pattern(300);
      EXPECT_EQ(Pass(*client, *server, data, piece), data);
      EXPECT_EQ(Pass(*server, *client, data, piece), data);
    }
    EXPECT_EQ(client->Buffered(), 0u);
    EXPECT_EQ(server->Buffered(), 0u);
  }
}

// A ticket from one session resumes the next; the resumed session still names the certificate
// the partner presented the first time, on both sides.
TEST_F(TlsEngineTest, ATicketResumesTheSessionWithTheSameDigests) {
  TlsEnginePtr client = New(client_, TlsRole::kClient);
  TlsEnginePtr server = New(server_, TlsRole::kServer);
  ASSERT_TRUE(Handshake(*client, *server, 1 << 20));
  // The ticket travels after the handshake, read by the client's first decrypt.
  ASSERT_EQ(Pass(*server, *client, "hello", 1 << 20), "hello");
  const cpictcp::TlsTicketPtr ticket = client->Ticket();
  ASSERT_NE(ticket, nullptr);

  TlsEnginePtr again = New(client_, TlsRole::kClient, ticket);
  TlsEnginePtr answer = New(server_, TlsRole::kServer);
  ASSERT_TRUE(Handshake(*again, *answer, 1 << 20));
  EXPECT_TRUE(again->Resumed());
  EXPECT_TRUE(answer->Resumed());
  EXPECT_EQ(Digest(*again), server_.digest);
  EXPECT_EQ(Digest(*answer), client_.digest);
  EXPECT_EQ(Pass(*again, *answer, "resumed", 1 << 20), "resumed");
}

// The end of a session reaches the partner as kClosed, after the data sent before it; a byte
// stream that is not TLS, or a record changed on the way, fails the engine with a reason and an
// alert for the partner.
TEST_F(TlsEngineTest, TheEndAndABrokenStreamAreToldApart) {
  {
    TlsEnginePtr client = New(client_, TlsRole::kClient);
    TlsEnginePtr server = New(server_, TlsRole::kServer);
    ASSERT_TRUE(Handshake(*client, *server, 1 << 20));
    ASSERT_TRUE(client->Encrypt("last", 4));
    client->Close();
    Carry(*client, *server, 1 << 20);
    char data[16];
    std::size_t got = 0;
    ASSERT_EQ(server->Decrypt(data, sizeof data, &got), TlsStep::kDone);
    EXPECT_EQ(std::string(data, got), "last");
    EXPECT_EQ(server->Decrypt(data, sizeof data, &got), TlsStep::kClosed);
  }
  const struct {
    const char* what;
    std::string bytes;
    bool alert;  // the library answers with an alert (else it may just stop)
  } kJunk[] = {
      {"not TLS at all", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"a hello of no length", std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9), true},
  };
  for (const auto& junk : kJunk) {
    SCOPED_TRACE(junk.what);
    TlsEnginePtr server = New(server_, TlsRole::kServer);
    const auto room = server->ReceiveRoom();
    ASSERT_GE(room.size(), junk.bytes.size());
    std::memcpy(room.data(), junk.bytes.data(), junk.bytes.size());
    server->Received(junk.bytes.size());
    EXPECT_EQ(server->Handshake(), TlsStep::kFailed);
    EXPECT_FALSE(server->Failure().empty());
    if (junk.alert) {
      EXPECT_FALSE(server->Output().empty()) << "an alert for the partner";
    }
    EXPECT_EQ(server->Handshake(), TlsStep::kFailed) << "failed for good";
  }
  {
    SCOPED_TRACE("a record changed on the way");
    TlsEnginePtr client = New(client_, TlsRole::kClient);
    TlsEnginePtr server = New(server_, TlsRole::kServer);
    ASSERT_TRUE(Handshake(*client, *server, 1 << 20));
    ASSERT_TRUE(client->Encrypt("tampered", 8));
    const auto output = client->Output();
    const auto room = server->ReceiveRoom();
    ASSERT_GE(room.size(), output.size());
    std::memcpy(room.data(), output.data(), output.size());
    room[output.size() - 3] ^= 0x40;  // in the record's authentication tag
    server->Received(output.size());
    client->Sent(output.size());
    char data[16];
    std::size_t got = 0;
    EXPECT_EQ(server->Decrypt(data, sizeof data, &got), TlsStep::kFailed);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(server->Failure().empty());
  }
}

// One thread drives many handshakes at once, a step of each in turn, as a poll loop over many
// connections would: none waits for another, and each ends with its own partner's digest.
TEST_F(TlsEngineTest, OneThreadDrivesManyHandshakesInTurn) {
  constexpr int kPairs = 40;
  std::vector<TlsEnginePtr> clients, servers;
  std::vector<TlsStep> client_steps(kPairs, TlsStep::kWantWrite);
  std::vector<TlsStep> server_steps(kPairs, TlsStep::kWantRead);
  for (int i = 0; i < kPairs; ++i) {
    clients.push_back(New(client_, TlsRole::kClient));
    servers.push_back(New(server_, TlsRole::kServer));
  }
  int done = 0;
  for (int round = 0; round < 10000 && done < kPairs; ++round) {
    done = 0;
    for (int i = 0; i < kPairs; ++i) {
      // Pairs move at different speeds: some carry a byte a round, some a whole flight.
      const std::size_t piece = i % 3 == 0 ? 1 : (i % 3 == 1 ? 200 : 1 << 20);
      if (client_steps[i] != TlsStep::kDone) client_steps[i] = clients[i]->Handshake();
      Carry(*clients[i], *servers[i], piece);
      if (server_steps[i] != TlsStep::kDone) server_steps[i] = servers[i]->Handshake();
      Carry(*servers[i], *clients[i], piece);
      ASSERT_NE(client_steps[i], TlsStep::kFailed) << clients[i]->Failure();
      ASSERT_NE(server_steps[i], TlsStep::kFailed) << servers[i]->Failure();
      if (client_steps[i] == TlsStep::kDone && server_steps[i] == TlsStep::kDone) ++done;
    }
  }
  ASSERT_EQ(done, kPairs);
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_EQ(Digest(*clients[i]), server_.digest);
    EXPECT_EQ(Digest(*servers[i]), client_.digest);
  }
}

}  // namespace
