/*
 * Gives each pipe event its run-time identity in wxWidgets: a type number that handlers are
 * matched by, and a class entry that lets the framework make the event from its name. The
 * constructors too long for the header follow; they tie each object to its type number.
 */
#include "uicommon/PipeEvents.h"

wxDEFINE_EVENT(wxEVT_PIPE_MESSAGE, wxPipeMessageEvent);
wxDEFINE_EVENT(wxEVT_STATE_PIPE_MESSAGE, wxStatePipeMessageEvent);
wxDEFINE_EVENT(wxEVT_UPDATE_PIPE_MESSAGE, wxUpdatePipeMessageEvent);
wxDEFINE_EVENT(wxEVT_LOGIN_RESULT, wxLoginResultEvent);
wxDEFINE_EVENT(wxEVT_LOGIN_TOKEN_RESULT, wxLoginTokenResultEvent);
wxDEFINE_EVENT(wxEVT_SERVICE_CONNECTION, wxServiceConnectionEvent);
wxDEFINE_EVENT(wxEVT_GET_MACHINES_RESULT, wxGetMachinesResultEvent);

// Making an object by name uses its default constructor, so each class must keep one. The base
// named is wxEvent because the wxOwnedMessageEvent template declares no class information.
wxIMPLEMENT_DYNAMIC_CLASS(wxPipeMessageEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxStatePipeMessageEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxUpdatePipeMessageEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxLoginResultEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxLoginTokenResultEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxServiceConnectionEvent, wxEvent);
wxIMPLEMENT_DYNAMIC_CLASS(wxGetMachinesResultEvent, wxEvent);

// Clone returns a pointer to the base class, so the cast relies on the clone having the message's
// own class.
wxGetMachinesResultEvent::wxGetMachinesResultEvent(const GetMachinesResultPipeMessage& message)
    : wxOwnedMessageEvent(wxEVT_GET_MACHINES_RESULT,
                          std::unique_ptr<GetMachinesResultPipeMessage>(
                              static_cast<GetMachinesResultPipeMessage*>(message.Clone().release())),
                          0) {}

wxLoginResultEvent::wxLoginResultEvent() : wxEvent(0, wxEVT_LOGIN_RESULT) {}

wxLoginResultEvent::wxLoginResultEvent(int32_t result, int64_t quota, int64_t quotaUsed, int32_t encryptionType,
                                       const MachineKeyMap& keys, const MemoryBuffer& downloadedKey)
    : wxEvent(0, wxEVT_LOGIN_RESULT),
      m_result(result),
      m_quota(quota),
      m_quotaUsed(quotaUsed),
      m_encryptionType(encryptionType),
      m_keys(keys),
      m_downloadedKey(downloadedKey) {}
