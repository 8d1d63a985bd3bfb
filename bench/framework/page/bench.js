// Runs the same measurements (round-trip times are taken natively) on the framework's page API or on the bare
// window's shim, then reports them through the command "report".
(function () {
  const api = window.__TV_IPC__ || window.__BARE__;
  const N_CALLS = 10000, N_MSGS = 100000, N_PACED = Number(new URLSearchParams(location.search).get('paced') || 300);
  async function main() {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await api.invoke('painted', {});
    for (let i = 0; i < 200; i++) await api.invoke('echo', { i });  // warm-up
    await api.invoke('mark', {});
    // One more call than measured cycles: N_CALLS cycles between N_CALLS + 1 arrivals.
    for (let i = 0; i <= N_CALLS; i++) await api.invoke('echo', { i, s: 'small' });
    let got = 0, ordered = true;
    const start = performance.now();
    await new Promise((resolve) => {
      const ch = new api.Channel((m) => { if (m.seq !== got) ordered = false; if (++got === N_MSGS) resolve(); });
      api.invoke('stream', { onMessage: ch, count: N_MSGS });
    });
    const msgsPerSec = N_MSGS / ((performance.now() - start) / 1000);
    // Paced: one message every 33 ms, as two level meters send them.
    let pacedGot = 0;
    await new Promise((resolve) => {
      const ch = new api.Channel((m) => { if (m.seq !== pacedGot) ordered = false; if (++pacedGot === N_PACED) resolve(); });
      api.invoke('paced', { onMessage: ch, count: N_PACED });
    });
    // First contentful paint, as the engine records it, in ms since the Unix epoch.
    const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    const fcpEpochMs = fcp ? performance.timeOrigin + fcp.startTime : -1;
    await api.invoke('report', { msgsPerSec, ordered, fcpEpochMs });
  }
  addEventListener('DOMContentLoaded', () => { main().catch((e) => api.invoke('report', { error: String(e) })); });
})();
