#pragma once
// The simulated host's DNS client: tests choose how DnsFlushResolverCache behaves and count the
// flushes the client asked for.
namespace tavrix::sim {

enum class SimDnsFlush { Succeeds, Fails, Missing };
// How DnsFlushResolverCache answers (Succeeds by default).
void setDnsFlushBehaviour(SimDnsFlush behaviour);
// How often DnsFlushResolverCache was called (a missing function is never called).
int dnsFlushCalls();

}  // namespace tavrix::sim
