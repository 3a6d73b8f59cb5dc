#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sim::observe {

// Jobs worked on by several threads at once, whose results one more thread takes in the
// order the jobs were handed over: a step too slow for one thread, whose output is
// ordered. At most `ahead` jobs are out at a time, so memory stays bounded when they
// come faster than they are done. A job and a result are kept and used again, with
// their storage: `Job` has `clear()`, and `work` makes the whole result.
template <class Job, class Result>
class OrderedPool {
 public:
  using Work = std::function<void(const Job&, Result&)>;
  using Take = std::function<void(const Job&, Result&)>;
  OrderedPool(Work work, Take take, std::size_t workers, std::size_t ahead)
      : work_(std::move(work)), take_(std::move(take)), workers_count_(workers), ahead_(ahead) {
    taker_ = std::thread([this] { take_in_order(); });
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this, i] { work_on(i); });
  }
  // Every job handed over is done and taken, then the threads stop.
  ~OrderedPool() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
    taker_.join();
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Hands `job` over and leaves it cleared (with the storage of an earlier job).
  void hand_over(Job& job) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return entries_.size() < ahead_; });
      std::unique_ptr<Entry> entry;
      if (!spare_.empty()) {
        entry = std::move(spare_.back());
        spare_.pop_back();
      } else {
        entry = std::make_unique<Entry>();
      }
      std::swap(entry->job, job);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
    job.clear();
  }

 private:
  struct Entry {
    Job job;
    Result result;
    bool done = false;
  };

  // Worker `index` does every job whose place in the order is `index` modulo the
  // workers: each does its share, whichever the system runs first.
  void work_on(std::size_t index) {
    std::unique_lock lock(mutex_);
    for (std::uint64_t next = index;; next += workers_count_) {
      changed_.wait(lock, [&] { return stop_ || next < taken_ + entries_.size(); });
      if (next >= taken_ + entries_.size()) return;  // stopping, and nothing left for it
      Entry& entry = *entries_[static_cast<std::size_t>(next - taken_)];
      lock.unlock();
      work_(entry.job, entry.result);
      lock.lock();
      entry.done = true;
      changed_.notify_all();
    }
  }

  void take_in_order() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return (stop_ && entries_.empty()) || (!entries_.empty() && entries_.front()->done); });
      if (entries_.empty()) return;
      std::unique_ptr<Entry> entry = std::move(entries_.front());
      entries_.pop_front();
      ++taken_;
      lock.unlock();
      take_(entry->job, entry->result);
      entry->job.clear();
      entry->done = false;
      lock.lock();
      spare_.push_back(std::move(entry));
      changed_.notify_all();
    }
  }

  Work work_;
  Take take_;
  std::size_t workers_count_;
  std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Entry>> entries_;  // in the order handed over, from the job numbered `taken_`
  std::uint64_t taken_ = 0;
  std::vector<std::unique_ptr<Entry>> spare_;
  bool stop_ = false;
  std::thread taker_;  // the threads last: started when everything above is made
  std::vector<std::thread> workers_;
};

}  // namespace sim::observe
