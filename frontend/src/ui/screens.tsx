// The shell's own screens, and the places that the recording screens fill.
import type { AppState } from '../app/root';
import type { ScreenPhase } from '../session/session';
import type { SignInState } from '../state/signIn';
import { RecordingScreen } from './RecordingScreen';
import { useEffect, useRef, useState } from 'preact/hooks';
import { SavedSessionScreen } from './SaveScreens';
import { SetupScreen } from './SetupScreen';

export function LoadingScreen() {
  return (
    <div class="screen loading-screen">
      <p class="faint">Loading...</p>
    </div>
  );
}

export function SignInScreen({ signIn }: { signIn: SignInState }) {
  const waiting = signIn.signingIn.value;
  return (
    <div class="screen sign-in-screen">
      <div class="logo-mark" aria-hidden="true" />
      <h1 class="logotype">Tollivance</h1>
      <p class="subtitle">Let your sessions speak for themselves</p>
      <button type="button" class="primary sign-in-button" disabled={waiting} onClick={() => void signIn.signIn()}>
        {waiting ? 'Waiting for browser...' : 'Sign in to Tollivance'}
      </button>
      {waiting && <p class="hint">Complete the sign-in in your browser, then return here.</p>}
    </div>
  );
}

export const PhaseScreen = ({ app, phase }: { app: AppState; phase: ScreenPhase }) =>
  phase === 'setup' ? (
    <SetupScreen app={app} />
  ) : phase === 'recording' ? (
    <RecordingScreen app={app} />
  ) : (
    <SavedSessionScreen app={app} phase={phase} />
  );

export const PANEL_EXIT_MS = 280;
const groupOf = (phase: ScreenPhase) => (phase === 'setup' ? 'setup' : 'session');

// One panel per phase group; on a change of group the old panel stays on top
// as it leaves while the new one enters.
export function PhasePanels({ app, phase }: { app: AppState; phase: ScreenPhase }) {
  const group = groupOf(phase);
  const last = useRef<{ group: string; phase: ScreenPhase }>({ group, phase });
  const [exit, setExit] = useState<ScreenPhase | null>(null);
  if (last.current.group !== group) {
    const leaving = last.current.phase;
    last.current = { group, phase };
    if (exit !== leaving) setExit(leaving);
  } else last.current.phase = phase;
  useEffect(() => {
    if (exit === null) return;
    const t = setTimeout(() => setExit(null), PANEL_EXIT_MS);
    return () => clearTimeout(t);
  }, [exit]);
  return (
    <>
      <div class={`phase-panel panel-${group}${exit !== null ? ' entering' : ''}`} key={group}>
        <PhaseScreen app={app} phase={phase} />
      </div>
      {exit !== null && (
        <div class={`phase-panel panel-${groupOf(exit)} exiting`} key={`exit-${groupOf(exit)}`} aria-hidden="true" inert>
          <PhaseScreen app={app} phase={exit} />
        </div>
      )}
    </>
  );
}
