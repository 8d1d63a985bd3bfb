// The shell's own screens, and the places that the recording screens fill.
import type { AppState, ScreenPhase } from '../state/app';
import type { SignInState } from '../state/signIn';
import { RecordingScreen } from './RecordingScreen';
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

// Stand-ins for screens that are not part of this build yet. Each says what
// it is and does nothing else.
function NotBuilt({ className, title }: { className: string; title: string }) {
  return (
    <div class={`screen not-built ${className}`}>
      <h2>{title}</h2>
      <p class="faint">This screen is not available in this build yet.</p>
    </div>
  );
}

const PHASE_TITLES = {
  confirm: 'Confirm session',
  uploading: 'Uploading',
  done: 'Done',
} as const;

export const PhaseScreen = ({ app, phase }: { app: AppState; phase: ScreenPhase }) =>
  phase === 'setup' ? (
    <SetupScreen app={app} />
  ) : phase === 'recording' ? (
    <RecordingScreen app={app} />
  ) : (
    <NotBuilt className={`phase-${phase}`} title={PHASE_TITLES[phase]} />
  );
