// The two sides of a notification: IObserver receives, Observable keeps the list of receivers and
// calls them in the order they were attached.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace tarvex::flvx {

template <typename TSubject>
class IObserver {
public:
    // `args` is empty for every subject except the open-file request, which carries the path.
    virtual void Notify(TSubject subject, const std::vector<std::wstring>& args) = 0;
    virtual ~IObserver() = default;
};

// Does not own its observers. The list is changed and notified on the UI thread only.
template <typename TSubject>
class Observable {
public:
    using Observer = IObserver<TSubject>;

    // Appends; an observer attached twice is called twice.
    void Attach(Observer* observer) { observers_.push_back(observer); }

    // Removes every entry of the observer; the others keep their order.
    void Detach(Observer* observer) { std::erase(observers_, observer); }

    void Notify(TSubject subject) { Notify(subject, {}); }

    // Walks a copy of the list, so that an observer may attach or detach (itself or others) while it
    // is being called. An observer detached during the walk is not called any more: it may already be
    // gone. One attached during the walk hears from the next notification on.
    void Notify(TSubject subject, const std::vector<std::wstring>& args) {
        const std::vector<Observer*> snapshot = observers_;
        for (Observer* observer : snapshot) {
            if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) continue;
            observer->Notify(subject, args);
        }
    }

private:
    std::vector<Observer*> observers_;
};

}  // namespace tarvex::flvx
