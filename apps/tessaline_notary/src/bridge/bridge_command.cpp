// The mcp command: the issuer and the development-key warning for this run,
// around the bridge's loop.
#include "bridge/bridge_command.h"

#include "bridge/bridge_issuer.h"
#include "bridge/mcp_bridge.h"
#include "records/record_checks.h"

namespace tessaline {

orsellan::Result<int> run_bridge(RunContext& c) {
  const Verifier verifier(c.spine.notary, c.spine.tsa);
  const bool notary_default = c.labels.notary_is_development_default;
  const bool tsa_default = c.labels.tsa_is_development_default;
  const StandardTokens standard{c.authority, &c.clock};
  orsellan::Result<void> served;
  // A null store means nothing outlives this run. Each branch gives the warning and the bridge the
  // same flag, false here and true below, so both are told alike whether records go to a store.
  if (c.store == nullptr) {
    // The issuer and the warning around it are locals of the branch, so they live until the
    // bridge's loop returns.
    MemoryIssuer issuer(c.spine.notary, c.spine.tsa, c.signing_key, standard);
    DevelopmentKeyWarning warning(issuer, notary_default, tsa_default, false);
    served = run_mcp_bridge(warning, verifier, false);
  } else {
    StoreIssuer issuer(c.spine.notary, c.spine.tsa, *c.store, c.signing_key, standard);
    DevelopmentKeyWarning warning(issuer, notary_default, tsa_default, true);
    served = run_mcp_bridge(warning, verifier, true);
  }
  // The loop's error is passed on unchanged; a normal end gives status 0.
  if (!served) return std::unexpected(served.error());
  return 0;
}

}  // namespace tessaline
