#include "move/transfers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "key/recipient_key.h"
#include "store/client.h"

namespace {

using namespace std::chrono_literals;

// Tasks that hold their worker until the test lets them go, and what they saw.
class Gate {
 public:
  // Waits until open, at most ten seconds (a test that forgot to open fails instead of hanging).
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return open_; });
    --waiting_;
  }
  // Waits until `count` tasks are held, at most ten seconds; true when they are.
  bool holds(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ == count; });
  }
  int held() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // A task that passes the gate and then counts itself in `finished`.
  TransferPool::Task heldTask(std::atomic<int>& finished) {
    return [this, &finished](const Transfer&) {
      pass();
      ++finished;
      return ok();
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Clients that send nothing: the tasks only look at the transfer they were given.
class TransferPoolTest : public testing::Test {
 protected:
  std::vector<Transfer> transfers(std::size_t count) {
    return makeTransfers(std::vector<TransferClients>(count, {*client_, *client_}), key_, "region");
  }

  static std::unique_ptr<store::Client> idleClient() {
    store::ClientOptions options;
    options.endpoint = "127.0.0.1:9";
    return std::move(*store::Client::create(options));
  }

  std::unique_ptr<store::Client> client_ = idleClient();
  RecipientKey key_{{}, std::nullopt, {}, {RecipientKey::Origin::configured, "key.asc", {}}};
  os::Cancellation stop_;
};

TEST_F(TransferPoolTest, TransfersAreNamedByHowManyObjectsAreInFlight) {
  const std::unique_ptr<store::Client> other = idleClient();
  struct Case {
    std::vector<TransferClients> clients;
    std::vector<std::string> scratchFiles;
    bool besideOthers;
  };
  const std::vector<Case> cases{
      {{{*client_, *other}}, {"_tmp_out"}, false},
      {{{*client_, *other}, {*other, *client_}, {*client_, *client_}},
       {"_tmp_out.1", "_tmp_out.2", "_tmp_out.3"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clients.size());
    const std::vector<Transfer> made = makeTransfers(c.clients, key_, "eu-west-2");
    ASSERT_EQ(made.size(), c.clients.size());
    for (std::size_t k = 0; k < made.size(); ++k) {
      EXPECT_EQ(&made[k].local, &c.clients[k].local);
      EXPECT_EQ(&made[k].target, &c.clients[k].target);
      EXPECT_EQ(&made[k].key, &key_);
      EXPECT_EQ(made[k].region, "eu-west-2");
      EXPECT_EQ(made[k].scratchFile, c.scratchFiles[k]);
      EXPECT_EQ(made[k].besideOthers, c.besideOthers);
    }
  }
}

TEST_F(TransferPoolTest, OneTransferRunsEachTaskHereAndNow) {
  int failures = 0;
  TransferPool pool(transfers(1), stop_, [&] { ++failures; });
  const std::thread::id here = std::this_thread::get_id();
  std::string scratch;
  EXPECT_TRUE(pool.hand("b", "k", [&](const Transfer& transfer) {
    EXPECT_EQ(std::this_thread::get_id(), here);
    scratch = transfer.scratchFile;
    return ok();
  }));
  EXPECT_EQ(scratch, "_tmp_out");
  const Status failed = pool.hand("b", "k2", [](const Transfer&) { return fail("gpg: broken"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "gpg: broken");  // as it was, for the caller to decide
  EXPECT_TRUE(pool.drain());
  EXPECT_EQ(failures, 0);
}

TEST_F(TransferPoolTest, SeveralTransfersKeepAsManyObjectsInFlightEachWithItsOwnMeans) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> scratchFiles;
  std::atomic<int> done = 0;
  TransferPool pool(transfers(3), stop_, [] {});
  const auto task = [&](const Transfer& transfer) {
    {
      std::lock_guard lock(mutex);
      scratchFiles.push_back(transfer.scratchFile);
    }
    gate.pass();
    ++done;
    return ok();
  };
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_TRUE(pool.hand("bucket", key, task));
  }
  ASSERT_TRUE(gate.holds(3));
  // A fourth object waits for a free worker: hand() returns only once one has finished.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.held(), 3);
    gate.open();
  });
  ASSERT_TRUE(pool.hand("bucket", "d", task));
  EXPECT_GE(done, 1);
  opener.join();
  EXPECT_TRUE(pool.drain());
  EXPECT_EQ(done, 4);
  std::sort(scratchFiles.begin(), scratchFiles.end());
  ASSERT_EQ(scratchFiles.size(), 4U);
  // The first three ran on three different workers; the fourth reused one of them.
  EXPECT_EQ(std::set<std::string>(scratchFiles.begin(), scratchFiles.end()),
            (std::set<std::string>{"_tmp_out.1", "_tmp_out.2", "_tmp_out.3"}));
}

TEST_F(TransferPoolTest, TheSameObjectIsNeverInHandTwice) {
  TransferPool pool(transfers(4), stop_, [] {});
  std::atomic<int> inHand = 0;
  std::atomic<int> most = 0;
  std::atomic<int> runs = 0;
  const auto task = [&](const Transfer&) {
    most = std::max(most.load(), ++inHand);
    std::this_thread::sleep_for(20ms);
    --inHand;
    ++runs;
    return ok();
  };
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.hand("bucket", "same", task));
  }
  // A different object is not held back by the bucket, only by the same name.
  ASSERT_TRUE(pool.hand("bucket2", "same", task));
  EXPECT_TRUE(pool.drain());
  EXPECT_EQ(runs, 7);
  EXPECT_LE(most, 2);  // "bucket/same" once, and perhaps "bucket2/same" beside it
}

TEST_F(TransferPoolTest, AFailureStopsTheHandingAndLetsTheOthersFinish) {
  Gate gate;
  std::atomic<int> failureCalls = 0;
  std::atomic<int> finished = 0;
  TransferPool pool(transfers(3), stop_, [&] { ++failureCalls; });
  const TransferPool::Task slow = gate.heldTask(finished);
  ASSERT_TRUE(pool.hand("b", "slow1", slow));
  ASSERT_TRUE(pool.hand("b", "slow2", slow));
  ASSERT_TRUE(gate.holds(2));
  ASSERT_TRUE(
      pool.hand("b", "broken", [](const Transfer&) { return fail("write _tmp_out.3: full"); }));
  for (int tries = 0; tries < 1000 && failureCalls == 0; ++tries) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(failureCalls, 1);
  bool ran = false;
  const Status refused = pool.hand("b", "later", [&](const Transfer&) {
    ran = true;
    return ok();
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "[b/broken] write _tmp_out.3: full");
  gate.open();
  const Status drained = pool.drain();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().message, "[b/broken] write _tmp_out.3: full");
  EXPECT_EQ(finished, 2);  // the objects in hand finished
  EXPECT_FALSE(ran);
  EXPECT_EQ(failureCalls, 1);
}

TEST_F(TransferPoolTest, AStopRequestHandsNoObjectThatWaitsForAWorker) {
  Gate gate;
  std::atomic<int> ran = 0;
  TransferPool pool(transfers(2), stop_, [] {});
  const TransferPool::Task task = gate.heldTask(ran);
  ASSERT_TRUE(pool.hand("b", "one", task));
  ASSERT_TRUE(pool.hand("b", "two", task));
  ASSERT_TRUE(gate.holds(2));
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop_.cancel();
  });
  EXPECT_TRUE(pool.hand("b", "three", task));  // returns without handing it
  stopper.join();
  EXPECT_TRUE(pool.hand("b", "four", task));
  gate.open();
  EXPECT_TRUE(pool.drain());
  EXPECT_EQ(ran, 2);  // the objects in hand finished, the later ones stay where they are
}

TEST_F(TransferPoolTest, EndingLetsEveryObjectInHandFinish) {
  std::atomic<int> finished = 0;
  {
    TransferPool pool(transfers(2), stop_, [] {});
    for (const char* key : {"a", "b"}) {
      ASSERT_TRUE(pool.hand("bucket", key, [&](const Transfer&) {
        std::this_thread::sleep_for(30ms);
        ++finished;
        return ok();
      }));
    }
  }
  EXPECT_EQ(finished, 2);
}

}  // namespace
