// The framework events that carry what the service sends over the pipe into
// the windows: one class per kind of message the windows handle, and one for
// the connection's coming and going.
//
// The pipe client posts each event with AddPendingEvent, which queues a
// Clone per target; a message-carrying event's Clone clones the message, so
// every target handles, and the framework deletes, its own copy. Handlers
// read the carried message and never delete it; what they keep they copy.
// All of them are plain events: they reach only the handler they were
// posted to, never its parents.
#pragma once

#include "common/foundation/MemoryBuffer.h"
#include "common/transport/GetMachinesResultPipeMessage.h"
#include "common/transport/MachineKeyEntry.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/StatePipeMessage.h"
#include "common/transport/UpdatePipeMessage.h"

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>

// An event that owns one message of class M (or none).
template <typename M>
class wxOwnedMessageEvent : public wxEvent {
 public:
  M* GetMessage() const { return m_message.get(); }

 protected:
  wxOwnedMessageEvent(wxEventType type, std::unique_ptr<M> message, int id)
      : wxEvent(id, type), m_message(std::move(message)) {}
  wxOwnedMessageEvent(const wxOwnedMessageEvent& other)
      : wxEvent(other), m_message(other.m_message ? CloneOf(*other.m_message) : nullptr) {}

 private:
  static std::unique_ptr<M> CloneOf(const M& message) {
    return std::unique_ptr<M>(static_cast<M*>(message.Clone().release()));
  }

  std::unique_ptr<M> m_message;
};

class wxPipeMessageEvent;
class wxStatePipeMessageEvent;
class wxUpdatePipeMessageEvent;
class wxLoginResultEvent;
class wxLoginTokenResultEvent;
class wxServiceConnectionEvent;
class wxGetMachinesResultEvent;

wxDECLARE_EVENT(wxEVT_PIPE_MESSAGE, wxPipeMessageEvent);
wxDECLARE_EVENT(wxEVT_STATE_PIPE_MESSAGE, wxStatePipeMessageEvent);
wxDECLARE_EVENT(wxEVT_UPDATE_PIPE_MESSAGE, wxUpdatePipeMessageEvent);
wxDECLARE_EVENT(wxEVT_LOGIN_RESULT, wxLoginResultEvent);
wxDECLARE_EVENT(wxEVT_LOGIN_TOKEN_RESULT, wxLoginTokenResultEvent);
wxDECLARE_EVENT(wxEVT_SERVICE_CONNECTION, wxServiceConnectionEvent);
wxDECLARE_EVENT(wxEVT_GET_MACHINES_RESULT, wxGetMachinesResultEvent);

// A command message (class id 0).
class wxPipeMessageEvent : public wxOwnedMessageEvent<PipeMessage> {
 public:
  wxPipeMessageEvent() : wxPipeMessageEvent(nullptr, 0) {}
  wxPipeMessageEvent(std::unique_ptr<PipeMessage> message, int id)
      : wxOwnedMessageEvent(wxEVT_PIPE_MESSAGE, std::move(message), id) {}
  wxEvent* Clone() const override { return new wxPipeMessageEvent(*this); }

 private:
  wxDECLARE_DYNAMIC_CLASS(wxPipeMessageEvent);
};

// The service's whole state, which replaces the program's mirror.
class wxStatePipeMessageEvent : public wxOwnedMessageEvent<StatePipeMessage> {
 public:
  wxStatePipeMessageEvent() : wxStatePipeMessageEvent(nullptr, 0) {}
  wxStatePipeMessageEvent(std::unique_ptr<StatePipeMessage> message, int id)
      : wxOwnedMessageEvent(wxEVT_STATE_PIPE_MESSAGE, std::move(message), id) {}
  wxEvent* Clone() const override { return new wxStatePipeMessageEvent(*this); }

 private:
  wxDECLARE_DYNAMIC_CLASS(wxStatePipeMessageEvent);
};

// A client update notice.
class wxUpdatePipeMessageEvent : public wxOwnedMessageEvent<UpdatePipeMessage> {
 public:
  wxUpdatePipeMessageEvent() : wxUpdatePipeMessageEvent(nullptr, 0) {}
  wxUpdatePipeMessageEvent(std::unique_ptr<UpdatePipeMessage> message, int id)
      : wxOwnedMessageEvent(wxEVT_UPDATE_PIPE_MESSAGE, std::move(message), id) {}
  wxEvent* Clone() const override { return new wxUpdatePipeMessageEvent(*this); }

 private:
  wxDECLARE_DYNAMIC_CLASS(wxUpdatePipeMessageEvent);
};

// The account's machine list. Built from a message it keeps a clone: the
// caller's message stays the caller's.
class wxGetMachinesResultEvent : public wxOwnedMessageEvent<GetMachinesResultPipeMessage> {
 public:
  wxGetMachinesResultEvent() : wxOwnedMessageEvent(wxEVT_GET_MACHINES_RESULT, nullptr, 0) {}
  explicit wxGetMachinesResultEvent(const GetMachinesResultPipeMessage& message);
  wxEvent* Clone() const override { return new wxGetMachinesResultEvent(*this); }

 private:
  wxDECLARE_DYNAMIC_CLASS(wxGetMachinesResultEvent);
};

// The fields of a sign-in result, carried rather than the message: the key
// list is copied, the downloaded key's block shared (MemoryBuffer copies
// share it).
class wxLoginResultEvent : public wxEvent {
 public:
  // What a sign-in result that says nothing has: the 32-bit value's default
  // is 2^30, the downloaded key an empty block of the default size.
  static constexpr int32_t kDefaultEncryptionType = 1 << 30;

  wxLoginResultEvent();
  wxLoginResultEvent(int32_t result, int64_t quota, int64_t quotaUsed, int32_t encryptionType,
                     const MachineKeyMap& keys, const MemoryBuffer& downloadedKey);
  wxEvent* Clone() const override { return new wxLoginResultEvent(*this); }

  int32_t GetResult() const { return m_result; }
  int64_t GetQuota() const { return m_quota; }
  int64_t GetQuotaUsed() const { return m_quotaUsed; }
  int32_t GetEncryptionType() const { return m_encryptionType; }
  const MachineKeyMap& GetKeys() const { return m_keys; }
  const MemoryBuffer& GetDownloadedKey() const { return m_downloadedKey; }

 private:
  int32_t m_result = 0;
  int64_t m_quota = 0;
  int64_t m_quotaUsed = 0;
  int32_t m_encryptionType = kDefaultEncryptionType;
  MachineKeyMap m_keys;
  MemoryBuffer m_downloadedKey;

  wxDECLARE_DYNAMIC_CLASS(wxLoginResultEvent);
};

// The answer to a sign-in link request: a result code and the link.
class wxLoginTokenResultEvent : public wxEvent {
 public:
  wxLoginTokenResultEvent() : wxLoginTokenResultEvent(0, wxString()) {}
  wxLoginTokenResultEvent(int32_t result, const wxString& text)
      : wxEvent(0, wxEVT_LOGIN_TOKEN_RESULT), m_result(result), m_text(text) {}
  wxEvent* Clone() const override { return new wxLoginTokenResultEvent(*this); }

  int32_t GetResult() const { return m_result; }
  const wxString& GetText() const { return m_text; }

 private:
  int32_t m_result;
  wxString m_text;

  wxDECLARE_DYNAMIC_CLASS(wxLoginTokenResultEvent);
};

// The pipe to the service opened (kConnected) or broke (kDisconnected).
class wxServiceConnectionEvent : public wxEvent {
 public:
  static constexpr int32_t kConnected = 0;
  static constexpr int32_t kDisconnected = 1;

  wxServiceConnectionEvent() : wxServiceConnectionEvent(kDisconnected) {}
  explicit wxServiceConnectionEvent(int32_t state) : wxEvent(0, wxEVT_SERVICE_CONNECTION), m_state(state) {}
  wxEvent* Clone() const override { return new wxServiceConnectionEvent(*this); }

  int32_t GetState() const { return m_state; }

 private:
  int32_t m_state;

  wxDECLARE_DYNAMIC_CLASS(wxServiceConnectionEvent);
};

// For the windows' event tables, any window id.
typedef void (wxEvtHandler::*wxPipeMessageEventFunction)(wxPipeMessageEvent&);
typedef void (wxEvtHandler::*wxStatePipeMessageEventFunction)(wxStatePipeMessageEvent&);
typedef void (wxEvtHandler::*wxUpdatePipeMessageEventFunction)(wxUpdatePipeMessageEvent&);
typedef void (wxEvtHandler::*wxLoginResultEventFunction)(wxLoginResultEvent&);
typedef void (wxEvtHandler::*wxLoginTokenResultEventFunction)(wxLoginTokenResultEvent&);
typedef void (wxEvtHandler::*wxServiceConnectionEventFunction)(wxServiceConnectionEvent&);
typedef void (wxEvtHandler::*wxGetMachinesResultEventFunction)(wxGetMachinesResultEvent&);

#define EVT_PIPE_MESSAGE(func) \
  wx__DECLARE_EVT0(wxEVT_PIPE_MESSAGE, wxEVENT_HANDLER_CAST(wxPipeMessageEventFunction, func))
#define EVT_STATE_PIPE_MESSAGE(func) \
  wx__DECLARE_EVT0(wxEVT_STATE_PIPE_MESSAGE, wxEVENT_HANDLER_CAST(wxStatePipeMessageEventFunction, func))
#define EVT_UPDATE_PIPE_MESSAGE(func) \
  wx__DECLARE_EVT0(wxEVT_UPDATE_PIPE_MESSAGE, wxEVENT_HANDLER_CAST(wxUpdatePipeMessageEventFunction, func))
#define EVT_LOGIN_RESULT(func) \
  wx__DECLARE_EVT0(wxEVT_LOGIN_RESULT, wxEVENT_HANDLER_CAST(wxLoginResultEventFunction, func))
#define EVT_LOGIN_TOKEN_RESULT(func) \
  wx__DECLARE_EVT0(wxEVT_LOGIN_TOKEN_RESULT, wxEVENT_HANDLER_CAST(wxLoginTokenResultEventFunction, func))
#define EVT_SERVICE_CONNECTION(func) \
  wx__DECLARE_EVT0(wxEVT_SERVICE_CONNECTION, wxEVENT_HANDLER_CAST(wxServiceConnectionEventFunction, func))
#define EVT_GET_MACHINES_RESULT(func) \
  wx__DECLARE_EVT0(wxEVT_GET_MACHINES_RESULT, wxEVENT_HANDLER_CAST(wxGetMachinesResultEventFunction, func))
