/*
 * Scheduler: runs actions later on a thread of its own, in time order.
 *
 * The simulator's modules use it for what must not happen on the thread that
 * carries their packets: unplugging themselves from the USB bus after a
 * reply, coming back after a while. Stop drops what has not run yet.
 */
#ifndef SIM_SCHEDULER_H
#define SIM_SCHEDULER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace sim {

class Scheduler {
  public:
    Scheduler() : m_thread([this] { Run(); }) {}
    ~Scheduler() { Stop(); }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void After(int ms, std::function<void()> action) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopped) return;
        m_actions.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(action));
        m_changed.notify_all();
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopped) return;
            m_stopped = true;
            m_actions.clear();
            m_changed.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> guard(m_lock);
        while (!m_stopped) {
            if (m_actions.empty()) {
                m_changed.wait(guard);
                continue;
            }
            // The due time is copied: Stop may free the action while this waits on it.
            const std::chrono::steady_clock::time_point due = m_actions.begin()->first;
            if (m_changed.wait_until(guard, due) != std::cv_status::timeout) continue;
            auto next = m_actions.begin();
            if (next == m_actions.end() || next->first > std::chrono::steady_clock::now()) continue;
            std::function<void()> action = std::move(next->second);
            m_actions.erase(next);
            guard.unlock();
            action();
            guard.lock();
        }
    }

    std::mutex m_lock;                                                                     // guards the two below
    bool m_stopped = false;                                                                // Stop was called
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_actions; // by due time
    std::condition_variable m_changed; // an action was added, or Stop
    std::thread m_thread;              // runs the actions; last, so it starts after the rest
};

} // namespace sim

#endif
