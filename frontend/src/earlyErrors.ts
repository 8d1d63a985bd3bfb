// Errors that happen before the error reporter has loaded (its library loads
// after the first paint), kept so the reporter can send them once it starts.
export function keepEarlyErrors(): () => unknown[] {
  const kept: unknown[] = [];
  const onError = (e: ErrorEvent) => { kept.push(e.error ?? e.message); };
  const onRejection = (e: PromiseRejectionEvent) => { kept.push(e.reason); };
  addEventListener('error', onError);
  addEventListener('unhandledrejection', onRejection);
  return () => {
    removeEventListener('error', onError);
    removeEventListener('unhandledrejection', onRejection);
    return kept;
  };
}
