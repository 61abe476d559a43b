#include "mcp_bridge.h"

namespace tessaline {

orsellan::Result<void> run_mcp_bridge(const orsellan::DigitalNotary&, orsellan::TimestampAuthority&) {
  return orsellan::fail("the mcp bridge is not available in this build");
}

}  // namespace tessaline
