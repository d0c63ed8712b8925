/*
 * Checks who owns what in the pipe events when they are cloned, made by name or destroyed.
 * Message-carrying events must end up with separate messages, while a sign-in result shares the
 * block of its downloaded key. The events are built and cloned directly, without a pipe or an
 * event loop, so a failure points at the constructors, the Clone methods or the class
 * registration.
 */
#include "uicommon/PipeEvents.h"

#include "common/transport/PipeMessageCodes.h"

#include <gtest/gtest.h>
#include <wx/object.h>

#include <memory>
#include <string>

namespace {

TEST(PipeEvents, ClonesOwnCopiesOfTheirMessage) {
  auto event = std::make_unique<wxPipeMessageEvent>(
      std::make_unique<PipeMessage>(PipeCode::kPrepareFile, wxString::FromUTF8("a.txt")), 0);
  // The second copy is made from the first, not from the original, so a clone must itself be fit
  // for cloning, as when an event is passed on again.
  std::unique_ptr<wxEvent> first(event->Clone());
  std::unique_ptr<wxEvent> second(first->Clone());
  const PipeMessage* messages[] = {event->GetMessage(), static_cast<wxPipeMessageEvent&>(*first).GetMessage(),
                                   static_cast<wxPipeMessageEvent&>(*second).GetMessage()};
  // All three pairs are compared, since two different neighbours would not rule out the first and
  // last sharing a message.
  EXPECT_NE(messages[0], messages[1]);
  EXPECT_NE(messages[1], messages[2]);
  EXPECT_NE(messages[0], messages[2]);
  for (const PipeMessage* message : messages) {
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetCode(), PipeCode::kPrepareFile);
    EXPECT_EQ(message->GetText(), "a.txt");
  }
  EXPECT_EQ(first->GetEventType(), wxEVT_PIPE_MESSAGE);
  // Each event deletes its own message: the sanitizer build reports a
  // message deleted twice or not at all.
  event.reset();
  first.reset();
  // With the original and the first copy gone, the text can still be read only if the second copy
  // holds a message of its own.
  EXPECT_EQ(static_cast<wxPipeMessageEvent&>(*second).GetMessage()->GetText(), "a.txt");
}

// Made by the framework from its class name, as a dynamic class, each event
// has its own type and the defaults of an event that carries nothing.
TEST(PipeEvents, ByClassNameWithTheirDefaults) {
  struct Case {
    const char* className;
    wxEventType type;
  };
  const Case cases[] = {
      {"wxPipeMessageEvent", wxEVT_PIPE_MESSAGE},
      {"wxStatePipeMessageEvent", wxEVT_STATE_PIPE_MESSAGE},
      {"wxUpdatePipeMessageEvent", wxEVT_UPDATE_PIPE_MESSAGE},
      {"wxLoginResultEvent", wxEVT_LOGIN_RESULT},
      {"wxLoginTokenResultEvent", wxEVT_LOGIN_TOKEN_RESULT},
      {"wxServiceConnectionEvent", wxEVT_SERVICE_CONNECTION},
      {"wxGetMachinesResultEvent", wxEVT_GET_MACHINES_RESULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    std::unique_ptr<wxObject> object(wxCreateDynamicObject(c.className));
    // An unregistered name gives a null object, and the cast of null is null too, so the assertion
    // below catches both a missing registration and a class that is no wxEvent.
    auto* event = dynamic_cast<wxEvent*>(object.get());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetEventType(), c.type);
    // A class without its own class information would report its base's name here.
    EXPECT_EQ(wxString(event->GetClassInfo()->GetClassName()), c.className);
    // A copy of an event without a message carries none either.
    std::unique_ptr<wxEvent> copy(event->Clone());
    EXPECT_EQ(copy->GetEventType(), c.type);
    // The event classes are siblings, so for each case just one of these casts succeeds and only
    // that class's defaults are checked. A new event class needs a row in the table and a block
    // here.
    if (auto* state = dynamic_cast<wxStatePipeMessageEvent*>(copy.get())) {
      EXPECT_EQ(state->GetMessage(), nullptr);
    }
    if (auto* generic = dynamic_cast<wxPipeMessageEvent*>(copy.get())) {
      EXPECT_EQ(generic->GetMessage(), nullptr);
    }
    if (auto* update = dynamic_cast<wxUpdatePipeMessageEvent*>(copy.get())) {
      EXPECT_EQ(update->GetMessage(), nullptr);
    }
    if (auto* machines = dynamic_cast<wxGetMachinesResultEvent*>(copy.get())) {
      EXPECT_EQ(machines->GetMessage(), nullptr);
    }
    if (auto* login = dynamic_cast<wxLoginResultEvent*>(copy.get())) {
      EXPECT_EQ(login->GetResult(), 0);
      EXPECT_EQ(login->GetQuota(), 0);
      EXPECT_EQ(login->GetQuotaUsed(), 0);
      // The number is written out instead of using kDefaultEncryptionType, so a change to that
      // constant fails here.
      EXPECT_EQ(login->GetEncryptionType(), 1 << 30);
      EXPECT_TRUE(login->GetKeys().empty());
      EXPECT_EQ(login->GetDownloadedKey().GetDataLen(), 0u);
    }
    if (auto* token = dynamic_cast<wxLoginTokenResultEvent*>(copy.get())) {
      EXPECT_EQ(token->GetResult(), 0);
      EXPECT_TRUE(token->GetText().empty());
    }
    if (auto* connection = dynamic_cast<wxServiceConnectionEvent*>(copy.get())) {
      EXPECT_EQ(connection->GetState(), wxServiceConnectionEvent::kDisconnected);
    }
  }
}

// Unlike the other message events, which take over a unique_ptr, this one is built from a
// reference, so both sides must own a message afterwards.
TEST(PipeEvents, MachineListEventKeepsItsOwnClone) {
  MachineListEntry entry;
  entry.name = wxString::FromUTF8("laptop");
  GetMachinesResultPipeMessage message(7, MachineList{entry});
  {
    wxGetMachinesResultEvent event(message);
    ASSERT_NE(event.GetMessage(), nullptr);
    EXPECT_NE(event.GetMessage(), &message);
    EXPECT_EQ(event.GetMessage()->GetResult(), 7);
    ASSERT_EQ(event.GetMessage()->GetMachines().size(), 1u);
  }
  // The caller's message outlives the event, untouched.
  EXPECT_EQ(message.GetResult(), 7);
  // Asserted, not just expected: the next line reads element 0, which an empty list does not have.
  ASSERT_EQ(message.GetMachines().size(), 1u);
  EXPECT_EQ(message.GetMachines()[0].name, "laptop");
}

// A sign-in result's copy copies the key list and shares the downloaded
// key's block.
TEST(PipeEvents, LoginResultCopiesKeysAndSharesTheKeyBlock) {
  MemoryBuffer key;
  key.AppendData("secret", 6);
  MachineKeyMap keys;
  MachineKeyEntry entry;
  entry.machineName = wxString::FromUTF8("laptop");
  keys[wxString::FromUTF8("m1")] = entry;
  // The four numbers all differ, so two arguments stored in each other's place would show up
  // below.
  wxLoginResultEvent event(3, 100, 50, 2, keys, key);
  std::unique_ptr<wxEvent> copy(event.Clone());
  const auto& login = static_cast<wxLoginResultEvent&>(*copy);
  EXPECT_EQ(login.GetResult(), 3);
  EXPECT_EQ(login.GetQuota(), 100);
  EXPECT_EQ(login.GetQuotaUsed(), 50);
  EXPECT_EQ(login.GetEncryptionType(), 2);
  EXPECT_EQ(login.GetKeys().size(), 1u);
  EXPECT_NE(&login.GetKeys(), &event.GetKeys());
  // Equal addresses mean that the caller's buffer and the clone's refer to one block; equal
  // contents alone would not show that.
  EXPECT_EQ(login.GetDownloadedKey().GetData(), key.GetData());
}

}  // namespace
