#include "common/result.h"

namespace tavrix {

std::string_view errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unreachable:
      return "unreachable";
    case ErrorKind::TimedOut:
      return "timeout";
    case ErrorKind::Refused:
      return "refused";
    case ErrorKind::ServiceFailed:
      return "service";
    case ErrorKind::InvalidAnswer:
      return "invalid";
    case ErrorKind::TooLarge:
      return "too_large";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Other:
      break;
  }
  return "";
}

}  // namespace tavrix
