#pragma once
// The host protocol of a one-shot position request: the host hands an object of its own to
// Quorvel::getPosition, and that very object is answered. Fixes arrive later, on the main loop; a
// refusal for missing permission or switched-off location services arrives inside the call.
// A request can be answered more than once:
// - a fix that is not yet good enough (less accurate than asked, or more than 5 s old) is passed
//   on at once as a first answer when no fix was cached, and the request stays open; a good fix
//   then answers again and ends it;
// - after 15 s without a good fix the best fix seen answers once more and the request ends, or,
//   when no fix came at all, onError ends it;
// - without permission onError comes first; the request stays open, so a fix can still follow once
//   the user grants permission. With location services switched off onError ends the request;
// - a failure of the location services ends the request with their own error (domain
//   "kCLErrorDomain", its code and text).
// A new request replaces the receiver of an open one.
//
// What onError hears when no fix came in 15 s, without permission and with location services off
// is one and the same error: domain "Quorvel.ErrorPosition", code 1, localizedDescription
// "The operation couldn't be completed. (Quorvel.ErrorPosition error 1.)". The cause is not in
// it: the framework names it only in its behaviour log, under the development switch
// (QVDebugLogDevelopment), in lines such as "Permission status from getPostion: 2", "Not enough
// permission to get position", "location service NOT available" or "positioning - error....".
#include "platform/location/Location.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Object.h"

namespace quorvel {

class QVPositionReceiver : public virtual platform::Object {
public:
    virtual void onPositionListened(const platform::Location& location) = 0;
    virtual void onError(const platform::Error& error) = 0;
};

}  // namespace quorvel
