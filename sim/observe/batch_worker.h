#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sim::observe {

// Batches taken one after another, in the order they were handed over, by a thread of
// the worker's own, so whoever makes them goes on meanwhile. At most `ahead` batches
// wait: memory stays bounded when they come faster than they are taken. A batch is a
// container (`empty()`, `clear()`, kept storage), most often a std::vector of items.
template <class Batch>
class BatchWorker {
 public:
  using Take = std::function<void(const Batch&)>;
  explicit BatchWorker(Take take, std::size_t ahead = 8) : take_(std::move(take)), ahead_(ahead) {
    thread_ = std::thread([this] { work(); });
  }
  // Takes every batch handed over, then stops.
  ~BatchWorker() {
    stop();
    thread_.join();
  }
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  // Hands `batch` over and leaves it empty (with the storage of an earlier batch).
  void hand_over(Batch& batch) {
    if (batch.empty()) return;
    Batch next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return batches_.size() < ahead_; });
      batches_.push_back(std::move(batch));
      if (!spare_.empty()) next = std::move(spare_.back()), spare_.pop_back();
    }
    changed_.notify_all();
    batch = std::move(next);
  }
  // Forgets the batches not yet taken (the one being taken is finished).
  void drop_waiting() {
    {
      const std::lock_guard lock(mutex_);
      batches_.clear();
    }
    changed_.notify_all();
  }
  // Returns when every batch handed over has been taken.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return batches_.empty() && !busy_; });
  }
  // Takes every batch handed over, then `last`, on the calling thread wherever the
  // worker is not at one already, and leaves `last` empty: the end of a run then waits
  // for no thread to wake, only for a batch under way. Nobody hands over meanwhile.
  void take_here(Batch& last) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !busy_; });
      if (batches_.empty()) break;
      take_front(lock);
    }
    if (!last.empty()) take_one(lock, last);
  }
  // Batches handed over and not yet taken, with the one under way.
  std::size_t waiting() {
    const std::lock_guard lock(mutex_);
    return batches_.size() + (busy_ ? 1 : 0);
  }
  // Lets the thread end once every batch handed over is taken; the destructor then
  // need not wait for it to wake.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Another thread may be at a batch (take_here): batches are taken one at a time.
      changed_.wait(lock, [&] { return !busy_ && (stop_ || !batches_.empty()); });
      if (batches_.empty()) return;
      take_front(lock);
    }
  }
  // With the lock held; holds it again on return.
  void take_front(std::unique_lock<std::mutex>& lock) {
    Batch batch = std::move(batches_.front());
    batches_.pop_front();
    take_one(lock, batch);
    spare_.push_back(std::move(batch));
  }
  // Takes `batch` without the lock, the worker kept off others meanwhile, and empties it.
  void take_one(std::unique_lock<std::mutex>& lock, Batch& batch) {
    busy_ = true;
    lock.unlock();
    take_(batch);
    batch.clear();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }

  Take take_;
  std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> batches_;
  std::vector<Batch> spare_;  // batches' storage to use again
  bool busy_ = false, stop_ = false;
  std::thread thread_;  // last: started when everything above is made
};

}  // namespace sim::observe
