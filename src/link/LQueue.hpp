// Thread-safe first-in first-out queue with a wait, used for frames, triggers and writer requests.
#pragma once

#include "link/Notify.hpp"
#include "link/Result.hpp"
#include "link/Sync.hpp"
#include "link/Tracer.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvo::link {

template <class T> class TLQueue {
public:
    TLQueue() = default;
    TLQueue(const TLQueue&) = delete;
    TLQueue& operator=(const TLQueue&) = delete;
    // A caller on an event loop that was waiting for this queue must not wait out its deadline for a queue
    // that is gone.
    ~TLQueue() {
        if (m_pArrival) {
            m_pArrival->Signal();
        }
    }

    bool Add(T entry) {
        std::shared_ptr<IArrival> arrival;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_List.push_back(std::move(entry));
            arrival = m_pArrival;
        }
        // Notified after the lock is released, so the woken thread does not block on it at once. Owners
        // keep a queue alive until every producer is done with it.
        m_Cond.notify_one();
        if (arrival) {
            arrival->Signal();
        }
        return true;
    }

    // Who is told of every entry added from now on, of the abandon and of the queue's end (none: nobody).
    void SetArrival(std::shared_ptr<IArrival> arrival) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_pArrival = std::move(arrival);
    }

    // Done with the oldest entry in out, Timeout when empty, Abandoned when empty and abandoned; never
    // waits.
    LinkResult TryTake(T& out) {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_List.empty()) {
            return m_bAbandoned ? LinkResult::Abandoned : LinkResult::Timeout;
        }
        out = std::move(m_List.front());
        m_List.pop_front();
        return LinkResult::Done;
    }

    bool IsAbandoned() const {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_bAbandoned;
    }

    // The oldest entry, or none (traced) when the queue is empty.
    std::optional<T> Remove() {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_List.empty()) {
            Tracer().Trace(tlWarning, "TLQueue::Remove", "no message in queue");
            return std::nullopt;
        }
        T entry = std::move(m_List.front());
        m_List.pop_front();
        return entry;
    }

    // Done with the oldest entry in out, Timeout, or Abandoned once the queue was abandoned and has run
    // empty. A wakeable wait also ends, as on its time-out, at Wake.
    LinkResult Take(int ms, T& out, bool wakeable = false) {
        std::unique_lock<std::mutex> lock(m_Lock);
        auto ready = [this, wakeable] { return !m_List.empty() || m_bAbandoned || (wakeable && m_bWoken); };
        if (ms < 0) {
            m_Cond.wait(lock, ready);
        } else if (!m_Cond.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
            return LinkResult::Timeout;
        }
        if (m_List.empty()) {
            if (!m_bAbandoned) {
                m_bWoken = false;
                return LinkResult::Timeout;
            }
            return LinkResult::Abandoned;
        }
        out = std::move(m_List.front());
        m_List.pop_front();
        return LinkResult::Done;
    }

    // Take with the wait's number: 0 with an entry, 1 time-out, 2 abandoned.
    int Wait(int ms, T& out) { return ResultCode(Take(ms, out)); }

    // Waits until the queue is abandoned or ms have passed, without taking anything; true if abandoned.
    // A wakeable wait also ends at Wake, and one of ms below 0 waits for nothing else; a plain one of ms
    // below 0 does not wait.
    bool WaitAbandoned(int ms, bool wakeable = false) {
        std::unique_lock<std::mutex> lock(m_Lock);
        auto ready = [this, wakeable] { return m_bAbandoned || (wakeable && m_bWoken); };
        if (wakeable && ms < 0) {
            m_Cond.wait(lock, ready);
        } else {
            m_Cond.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), ready);
        }
        if (!m_bAbandoned && wakeable) {
            m_bWoken = false;
        }
        return m_bAbandoned;
    }

    // Ends the wakeable wait under way, or the next one if none is, as its time-out would; plain waits
    // never see it. A thread that reads the queue in a loop so hears at once that it is to stop, instead
    // of at the end of a wait.
    void Wake() {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_bWoken = true;
        m_Cond.notify_all();
    }

    int Count() const {
        std::lock_guard<std::mutex> lock(m_Lock);
        return static_cast<int>(m_List.size());
    }

    std::vector<T> TakeAll() {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::vector<T> all;
        all.reserve(m_List.size());
        for (auto& entry : m_List) {
            all.push_back(std::move(entry));
        }
        m_List.clear();
        return all;
    }

    // No more entries will come: waits on an empty queue return Abandoned at once.
    void Abandon() {
        std::shared_ptr<IArrival> arrival;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_bAbandoned = true;
            m_Cond.notify_all();
            arrival = m_pArrival;
        }
        if (arrival) {
            arrival->Signal();
        }
    }

private:
    mutable std::mutex m_Lock;
    std::condition_variable m_Cond;
    std::deque<T> m_List;
    bool m_bAbandoned = false;
    bool m_bWoken = false; // a Wake that no wakeable wait has seen yet
    std::shared_ptr<IArrival> m_pArrival;
};

} // namespace tarvo::link
