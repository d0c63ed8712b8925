/*
 * Runs the connectivity query and the change watch against the kernel's real network state. The
 * fixture enters a private namespace, the cases change links, addresses and routes there with
 * `Ip`, and the reported bits or the watch's event are compared with what each change should
 * bring. The commands of a case build on one another, so their order matters. The null argument
 * case needs no namespace and stands outside the fixture.
 */
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/network.h"
#include "platform/testing/NetworkNamespace.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::testing::RunIp;

// Every case runs in a network namespace of its own, where the test makes
// a veth pair "mon0" (the machine's side) and "mon1" (its peer).
class NetworkConnectivityTest : public ::testing::Test {
 protected:
  // The commands change links and routes, so without a namespace of its own the case is skipped.
  void SetUp() override {
    REQUIRE_ROOT();
    std::string why;
    if (!platform::testing::EnterPrivateNetworkNamespace(why)) GTEST_SKIP() << why;
  }
  // Deleting one end of a veth pair removes the other too. The result is ignored, as the loopback
  // case never makes a pair.
  void TearDown() override { RunIp({"link", "del", "mon0"}); }

  // A failed assertion leaves only this helper; the case itself goes on.
  void Ip(const std::vector<std::string>& arguments) {
    std::string why;
    ASSERT_TRUE(RunIp(arguments, &why)) << why;
  }
  void MakePair() {
    // A veth end has carrier only while both ends are up, hence the two `up` commands.
    Ip({"link", "add", "mon0", "type", "veth", "peer", "name", "mon1"});
    Ip({"addr", "add", "10.77.0.1/24", "dev", "mon0"});
    Ip({"link", "set", "mon0", "up"});
    Ip({"link", "set", "mon1", "up"});
  }

  static DWORD Connectivity() {
    // A value no case expects, so a call that succeeds without writing its result shows up.
    DWORD bits = 0xFFFFFFFF;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::GetNetworkConnectivity(&bits));
    return bits;
  }
  // Carrier follows a peer's state a moment later: the bits as soon as they
  // are the expected ones, or the last seen after 5 s.
  static DWORD ConnectivityBecomes(DWORD expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    DWORD bits = Connectivity();
    // On a timeout the last bits are returned, so the caller's comparison fails and shows them.
    while (bits != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      bits = Connectivity();
    }
    return bits;
  }
};

TEST_F(NetworkConnectivityTest, ANamespaceWithOnlyItsLoopbackIsDisconnected) {
  // The loopback is then up and has addresses, yet mustn't count.
  Ip({"link", "set", "lo", "up"});
  EXPECT_EQ(static_cast<DWORD>(NLM_CONNECTIVITY_DISCONNECTED), Connectivity());
}

TEST_F(NetworkConnectivityTest, AddressesRoutesAndLinkStatesGiveTheLevelsOfEachFamily) {
  MakePair();
  struct Step {
    std::vector<std::string> command;
    DWORD expected;
    const char* what;
  };
  const DWORD v4Local = NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
  const DWORD v4Internet = NLM_CONNECTIVITY_IPV4_INTERNET;
  // Each row starts from the state the row before it left; the first, without a command, checks
  // `MakePair` alone. Losing carrier keeps mon0's routes, while taking mon0 down drops its IPv4
  // routes, so only the address counts once it is up again. `nodad` skips duplicate detection,
  // during which the IPv6 address would be tentative and not count.
  const Step steps[] = {
      {{}, v4Local, "an address on a running link"},
      {{"route", "add", "default", "via", "10.77.0.2"}, v4Internet, "a default route through it"},
      {{"link", "set", "mon1", "down"}, NLM_CONNECTIVITY_DISCONNECTED, "the peer down: no carrier"},
      {{"link", "set", "mon1", "up"}, v4Internet, "carrier back: the kept route counts again"},
      {{"link", "set", "mon0", "down"}, NLM_CONNECTIVITY_DISCONNECTED, "the link itself down"},
      {{"link", "set", "mon0", "up"}, v4Local, "up again: the default route went with the link"},
      {{"addr", "add", "2001:db8:77::1/64", "dev", "mon0", "nodad"}, v4Local | NLM_CONNECTIVITY_IPV6_LOCALNETWORK,
       "a global IPv6 address"},
      {{"-6", "route", "add", "default", "via", "2001:db8:77::2"}, v4Local | NLM_CONNECTIVITY_IPV6_INTERNET,
       "an IPv6 default route"},
      {{"addr", "del", "10.77.0.1/24", "dev", "mon0"}, NLM_CONNECTIVITY_IPV6_INTERNET, "IPv6 alone"},
  };
  for (const Step& step : steps) {
    if (!step.command.empty()) Ip(step.command);
    EXPECT_EQ(step.expected, ConnectivityBecomes(step.expected)) << step.what;
  }
}

TEST_F(NetworkConnectivityTest, LinkLocalAddressesAndTheLoopbackAreNoNetwork) {
  Ip({"link", "set", "lo", "up"});
  Ip({"link", "add", "mon0", "type", "veth", "peer", "name", "mon1"});
  // Its scope is that of the link, which the query leaves out for IPv6; mon0 gets no IPv4 address
  // here.
  Ip({"addr", "add", "fe80::77/64", "dev", "mon0", "nodad"});
  Ip({"link", "set", "mon0", "up"});
  Ip({"link", "set", "mon1", "up"});
  EXPECT_EQ(static_cast<DWORD>(NLM_CONNECTIVITY_DISCONNECTED), Connectivity());
}

TEST_F(NetworkConnectivityTest, TheWatchSignalsEachChangeAfterItsReset) {
  MakePair();
  platform::NetworkChangeWatch watch;
  ASSERT_TRUE(watch.Start());
  ASSERT_NE(nullptr, watch.GetEvent());
  // The refused start must leave the first watch working, as the loop below relies on it.
  EXPECT_FALSE(watch.Start()) << "a second start";

  for (const char* state : {"down", "up"}) {
    // Reports of the pair's own start may still come in: settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The event is manual-reset: without this the second round would pass on the first round's
    // signal.
    ResetEvent(watch.GetEvent());
    // A timeout of 0 only reads the state, proving that the signal awaited below comes after the
    // reset.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(watch.GetEvent(), 0));
    Ip({"link", "set", "mon0", state});
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(watch.GetEvent(), 5000)) << state;
  }
}

TEST(NetworkConnectivityArguments, ANullResultIsRefused) {
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), platform::GetNetworkConnectivity(nullptr));
}

}  // namespace
