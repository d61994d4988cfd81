// The observer list: order, duplicates, detaching, and changes of the list during a notification.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Observer.h"
#include "core/Subject.h"

namespace {

using namespace tarvex::flvx;

// The defaulted equality compares observer, subject and arguments, so one EXPECT_EQ on the whole
// journal checks who was called, in what order and with what.
struct Call {
    std::string observer;
    Subject subject;
    std::vector<std::wstring> args;
    bool operator==(const Call&) const = default;
};

// Records each call into a shared journal and then runs an optional action, which may change the list.
class RecordingObserver : public IObserver<Subject> {
public:
    RecordingObserver(std::string name, std::vector<Call>& journal) : name_(std::move(name)), journal_(journal) {}
    // The call is journalled before the action runs, so an observer's own entry stands ahead of
    // whatever its action sets off.
    void Notify(Subject subject, const std::vector<std::wstring>& args) override {
        journal_.push_back({name_, subject, args});
        // An empty std::function must not be called: it would throw std::bad_function_call.
        // Observers without an action only record.
        if (onNotify) onNotify();
    }
    std::function<void()> onNotify;

private:
    std::string name_;
    // A reference shared by the observers of a test, which gives one common order of calls. The
    // journal must outlive them.
    std::vector<Call>& journal_;
};

class ObservableTest : public ::testing::Test {
protected:
    std::vector<std::string> Order() const {
        std::vector<std::string> names;
        for (const auto& call : journal_) names.push_back(call.observer);
        return names;
    }

    // Declared ahead of the observers, which are built with a reference to it and are destroyed
    // before it.
    std::vector<Call> journal_;
    Observable<Subject> observable_;
    RecordingObserver a_{"a", journal_};
    RecordingObserver b_{"b", journal_};
    RecordingObserver c_{"c", journal_};
};

TEST_F(ObservableTest, CallsInAttachOrderOncePerEntryWithTheArguments) {
    observable_.Attach(&a_);
    observable_.Attach(&b_);
    // A second entry for the same observer is kept, not merged: the list is a, b, a, so two
    // notifications give six journal entries.
    observable_.Attach(&a_);
    observable_.Notify(Subject::OpenFileRequest, {L"/home/u/report.docx.ferrox"});
    observable_.Notify(Subject::KeysChanged);
    const std::vector<std::wstring> path{L"/home/u/report.docx.ferrox"};
    EXPECT_EQ(journal_, (std::vector<Call>{{"a", Subject::OpenFileRequest, path},
                                           {"b", Subject::OpenFileRequest, path},
                                           {"a", Subject::OpenFileRequest, path},
                                           {"a", Subject::KeysChanged, {}},
                                           {"b", Subject::KeysChanged, {}},
                                           {"a", Subject::KeysChanged, {}}}));
}

TEST_F(ObservableTest, DetachRemovesEveryEntryAndKeepsTheOthersInOrder) {
    // The list is a, b, a, c, a. One Detach takes out the first, middle and last entry together
    // and leaves b, c.
    for (auto* observer : {&a_, &b_, &a_, &c_, &a_}) observable_.Attach(observer);
    observable_.Detach(&a_);
    RecordingObserver stranger{"stranger", journal_};
    observable_.Detach(&stranger);  // never attached: nothing changes
    observable_.Notify(Subject::StateChanged);
    EXPECT_EQ(Order(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(ObservableTest, ObserverDetachingItselfDuringTheWalk) {
    observable_.Attach(&a_);
    observable_.Attach(&b_);
    observable_.Attach(&a_);
    // Runs while the walk stands on the first of the entries a, b, a. Both entries of a go at
    // once, so the walk must cope with a list that shrinks before and behind its position.
    a_.onNotify = [&] { observable_.Detach(&a_); };
    observable_.Notify(Subject::CloseMainView);
    // Its second entry went with the first; the walk goes on with the others.
    EXPECT_EQ(Order(), (std::vector<std::string>{"a", "b"}));
    // Without this the second check would still see the entries of the first walk.
    journal_.clear();
    observable_.Notify(Subject::CloseMainView);
    EXPECT_EQ(Order(), (std::vector<std::string>{"b"}));
}

TEST_F(ObservableTest, ObserverDetachedAndDestroyedByAnEarlierOneIsNotCalled) {
    // The list is given a raw pointer and does not own the observer; this test decides when it
    // dies.
    auto doomed = std::make_unique<RecordingObserver>("doomed", journal_);
    observable_.Attach(&a_);
    observable_.Attach(doomed.get());
    observable_.Attach(&c_);
    // Like a dialog closed by the Controller's handler: detached and gone before its turn.
    a_.onNotify = [&] {
        // Detaching has to come before the reset, or the list would keep a pointer to a destroyed
        // object and the walk would call it.
        observable_.Detach(doomed.get());
        doomed.reset();
    };
    observable_.Notify(Subject::OperationFinished);
    // c is still reached although the entry ahead of it vanished in the middle of the walk.
    EXPECT_EQ(Order(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(ObservableTest, ObserverAttachedDuringTheWalkHearsFromTheNextNotification) {
    observable_.Attach(&a_);
    a_.onNotify = [&] {
        observable_.Attach(&b_);
        // Drops the action after its first run, so the second notification meets a fixed list of
        // a, b and attaches nothing more.
        a_.onNotify = nullptr;
    };
    observable_.Notify(Subject::ShowKeyList);
    EXPECT_EQ(Order(), (std::vector<std::string>{"a"}));
    journal_.clear();
    observable_.Notify(Subject::ShowKeyList);
    EXPECT_EQ(Order(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
