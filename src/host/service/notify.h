// src/host/service/notify.h — telling the service manager how the receiver stands (READY=1 once
// it takes calls and after each reload, RELOADING=1 while it reloads, STOPPING=1 when it begins to
// stop): one datagram to $NOTIFY_SOCKET, which is all that protocol is, so no library is needed.
#pragma once

// False when there is no manager to tell (no NOTIFY_SOCKET) or the datagram could not be sent.
bool notify_service(const char* state);
