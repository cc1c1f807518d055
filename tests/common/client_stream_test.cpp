// The client stream kind against a bare ROUTER socket standing in for a link
// server: frames both ways, byte by byte reads, and a server that goes away.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/aStream.h"
#include "support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;

// Network byte order, the form sockaddr_in and aStream_CreateClient take here.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

class ClientStream : public ::testing::Test {
 protected:
  void SetUp() override {
    WF_REQUIRE_PRIVATE_NAMESPACE();
    server = zsock_new(ZMQ_ROUTER);
    // The * lets the system choose a free port, which zsock_bind returns.
    port = zsock_bind(server, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    // A five-second limit, so receive() gives an empty result instead of blocking forever.
    zsock_set_rcvtimeo(server, 5000);
    ASSERT_EQ(aStream_CreateClient(kLoopback, static_cast<uint16_t>(port), &stream), aErrNone);
  }
  void TearDown() override {
    if (stream != nullptr) aStream_Destroy(&stream);
    zsock_destroy(&server);
  }

  // The next client message at the server: [identity, frame]; the frame's bytes.
  std::vector<uint8_t> receive() {
    zmsg_t* message = zmsg_recv(server);
    std::vector<uint8_t> bytes;
    // A ROUTER puts the sender's identity frame first; a message of any other shape yields no
    // bytes.
    if (message != nullptr && zmsg_size(message) == 2) {
      // The identity is kept for reply(), and the previous one is freed before it is replaced.
      zframe_destroy(&identity);
      identity = zmsg_pop(message);
      zframe_t* frame = zmsg_first(message);
      bytes.assign(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    }
    zmsg_destroy(&message);
    return bytes;
  }

  void reply(const std::vector<uint8_t>& bytes) {
    // zframe_send frees what it sends, so a copy goes and the identity stays for later replies.
    // The identity frame sent with ZFRAME_MORE routes the payload frame after it.
    zframe_t* to = zframe_dup(identity);
    zframe_send(&to, server, ZFRAME_MORE);
    zmq_send(zsock_resolve(server), bytes.data(), bytes.size(), 0);
  }

  zsock_t* server = nullptr;
  zframe_t* identity = nullptr;
  int port = 0;
  aStreamRef stream = nullptr;

  ~ClientStream() override { zframe_destroy(&identity); }
};

TEST_F(ClientStream, AWriteIsOneFrameAndAReplyFrameIsReadByteByByte) {
  std::vector<uint8_t> packet(30);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i + 1);
  // The second byte counts the 28 bytes after it, so the 30 bytes form one packet.
  packet[1] = 28;
  ASSERT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
  EXPECT_EQ(receive(), packet);

  const std::vector<uint8_t> answer = {6, 3, 0x7E, 1, 2};
  reply(answer);
  for (uint8_t expected : answer) {
    ASSERT_EQ(aStream_AwaitInput(stream, 5000), aErrNone);
    uint8_t byte = 0;
    ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNone);
    EXPECT_EQ(byte, expected);
  }
  uint8_t byte = 0;
  // Once the frame is read out, Read reports aErrNotReady instead of waiting.
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady) << "nothing more came";
}

TEST_F(ClientStream, ASingleByteIsNotSent) {
  const uint8_t byte = 0x42;
  EXPECT_EQ(aStream_Write(stream, &byte, 1), aErrUnimplemented);
  // A short wait, since nothing is expected to arrive.
  zsock_set_rcvtimeo(server, 300);
  EXPECT_TRUE(receive().empty());
}

TEST_F(ClientStream, AServerThatGoesAwayIsALostConnection) {
  ASSERT_EQ(aStream_Write(stream, std::vector<uint8_t>{6, 0}.data(), 2), aErrNone);
  ASSERT_EQ(receive().size(), 2u);
  zsock_destroy(&server);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  aErr err = aErrNotReady;
  // The loss shows only once the stream notices the closed connection, so reads are retried for up
  // to ten seconds.
  while (err == aErrNotReady && Clock::now() < deadline) {
    uint8_t byte = 0;
    aStream_AwaitInput(stream, 100);
    err = aStream_Read(stream, &byte, 1);
  }
  EXPECT_EQ(err, aErrConnection);
  EXPECT_EQ(aStream_Write(stream, std::vector<uint8_t>{6, 0}.data(), 2), aErrConnection) << "nothing sent arrives";
}

TEST(ClientStreamCreation, RefusesWhatCannotWork) {
  WF_REQUIRE_PRIVATE_NAMESPACE();
  EXPECT_EQ(aStream_CreateClient(kLoopback, 1, nullptr), aErrParam);
  // A port held by a socket that does not listen: connections are refused.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = kLoopback;
  socklen_t size = sizeof local;
  // Port 0 lets the system pick a free port. The socket never listens, so it keeps the port taken
  // while any connect to it is refused.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  // getsockname reads back which port the system chose.
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&local), &size), 0);
  // A non-null start value shows that a failed create clears the out pointer.
  aStreamRef stream = reinterpret_cast<aStreamRef>(1);
  EXPECT_EQ(aStream_CreateClient(kLoopback, ntohs(local.sin_port), &stream), aErrConnection);
  EXPECT_EQ(stream, nullptr);
  close(holder);
}

}  // namespace
