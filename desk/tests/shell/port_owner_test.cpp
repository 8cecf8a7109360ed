/*
 * Tests the search for the process that listens on a TCP port. The lookup joins two sources: a
 * socket table gives the inode for a listening port, and the descriptor links of the processes
 * give the pid that holds this inode. Most cases run on a made-up folder passed in place of /proc,
 * and the last one on the real /proc with a listener of this process. Three outcomes must stay
 * distinct: an owner, nobody (ok with pid 0), and an error when the answer cannot be known.
 */
#include "desk/shell/port_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/testing/reserved_port.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

using testing::ScratchDir;

constexpr char kTableHead[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row of a socket table: local port in hex, state, inode.
std::string row(const char* local, const char* state, const char* inode) {
  return std::string("   0: ") + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

// A folder laid out like /proc: the socket tables and the processes that hold
// the sockets.
class PortOwnerProcTest : public ::testing::Test {
 protected:
  // Inode 4545 is listed as listening but gets no holder below, which is how a socket of another
  // user's process looks.
  void SetUp() override {
    ASSERT_TRUE(dir_.write("net/tcp", std::string(kTableHead) + row("0100007F:2328", "0A", "4242") +  // 9000 listens
                                          row("0100007F:2329", "01", "4343") +  // 9001 only connected
                                          row("00000000:232B", "0A", "4545"))   // 9003 nobody's we can see
                    .ok());
    ASSERT_TRUE(dir_.write("net/tcp6", std::string(kTableHead) +
                                           row("00000000000000000000000000000000:232A", "0A", "4444"))  // 9002
                    .ok());
    holder("77", "4242", "");  // no name
    holder("88", "4343", "other\n");
    holder("99", "4444", " nginx \n");
  }

  void holder(const std::string& pid, const std::string& inode, const std::string& comm) {
    ASSERT_TRUE(dir_.write(pid + "/comm", comm).ok());
    ASSERT_TRUE(makeDirs(dir_.file(pid + "/fd")).ok());
    // A link that is no socket comes along, so the search has to go past it to reach descriptor 5.
    ASSERT_EQ(::symlink("/dev/null", dir_.file(pid + "/fd/0").c_str()), 0);
    // The target is only a text naming the inode and no such file exists, so the link has to be
    // read, not followed.
    ASSERT_EQ(::symlink(("socket:[" + inode + "]").c_str(), dir_.file(pid + "/fd/5").c_str()), 0);
  }

  ScratchDir dir_;
};

TEST_F(PortOwnerProcTest, ListenersAreFoundInBothTablesAndNamed) {
  struct Case {
    int port;
    int pid;
    const char* name;
  };
  // Port 9001 has a holder, pid 88, and still answers 0 because of its state, not for lack of a
  // match.
  const Case cases[] = {
      {9000, 77, "PID 77"},  // an empty name
      {9001, 0, ""},         // a connection, not a listener
      {9002, 99, "nginx"},   // tcp6, name trimmed
      {9999, 0, ""},         // nobody
  };
  for (const auto& c : cases) {
    Result<PortOwner> owner = findPortOwner(c.port, dir_.path());
    ASSERT_TRUE(owner.ok()) << c.port << ": " << owner.status().message();
    EXPECT_EQ(owner->pid, c.pid) << c.port;
    EXPECT_EQ(owner->name, c.name) << c.port;
  }
}

TEST_F(PortOwnerProcTest, UnseenOwnerAndMissingTablesAreErrors) {
  // A listener whose holder is hidden is not "nobody listens".
  Result<PortOwner> hidden = findPortOwner(9003, dir_.path());
  EXPECT_EQ(hidden.status().code(), Code::kPermission);
  // The message carries the inode, the one trace of the owner that was found.
  EXPECT_TRUE(containsText(hidden.status().message(), "4545")) << hidden.status().message();

  // The order matters: port 9000 is in the tcp table, so tcp6 goes first to show that one table is
  // enough, and then neither is left.
  std::filesystem::remove(dir_.file("net/tcp6"));
  EXPECT_EQ(findPortOwner(9000, dir_.path())->pid, 77);  // tcp alone is enough
  std::filesystem::remove(dir_.file("net/tcp"));
  EXPECT_FALSE(findPortOwner(9000, dir_.path()).ok());
}

using Listener = kelo::testing::SilentListener;

TEST(FindPortOwnerTest, ThisProcessListeningAndThenNot) {
  Listener l;
  Result<PortOwner> owner = findPortOwner(l.port());
  ASSERT_TRUE(owner.ok()) << owner.status().message();
  EXPECT_EQ(owner->pid, ::getpid());
  Result<std::string> comm = readFile("/proc/self/comm");
  ASSERT_TRUE(comm.ok());
  // The kernel ends comm with a newline, which the reported name must not have.
  EXPECT_EQ(owner->name, trim(*comm));

  l.close();
  // The port number is still asked of the closed listener; ok with pid 0 now says that the port is
  // free.
  Result<PortOwner> none = findPortOwner(l.port());
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_EQ(none->pid, 0);
}

}  // namespace
}  // namespace kelo::desk
