/*
 * Turns a failed meet into text, prefixed by whether the endpoint or the exchange failed, and
 * builds the error for a closed endpoint.
 */
#include "zor/net/pairing/meet.h"

namespace zor::net::pairing {

std::string MeetError::to_string() const {
  switch (kind()) {
    case Kind::Endpoint:
      return "rendezvous meet: " + get_if<Endpoint>()->error.to_string();
    case Kind::Protocol:
      return "rendezvous meet protocol error: " + get_if<Protocol>()->text;
  }
  return {};
}

MeetError meet_closed_error() {
  return MeetError::Endpoint{EndpointError::Bind("meet endpoint closed")};
}

}  // namespace zor::net::pairing
