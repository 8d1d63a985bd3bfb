// The first-run priming: an introduction, the screen-recording step, the
// microphone step and a final screen. Its place in the flow is kept here; the
// permissions themselves belong to the system-audio and microphone clients.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { AppState, MicrophoneAccess } from '../app/root';
import { openServicePage } from '../native/opener';
import { onWindowFocus } from '../native/window';
import { CheckGlyph, MicrophoneGlyph, SoundBarsGlyph } from './glyphs';
import { reducedMotion } from '../state/motion';

export type PrimingStep = 'primer' | 'screen' | 'mic' | 'granted' | 'confirm';
export type StepState = 'request' | 'busy' | 'recovery';

// How long step 2 shows its exit before the final screen.
export const GRANTED_EXIT_MS = 170;
export const SCREEN_RECORDING_HELP_PATH = '/support#screen-recording-vs-audio';
// Step 1's footnote: on this desktop no permission prompt opens; the system
// audio comes from the sound server.
export const SCREEN_FOOTNOTE =
  'Your desktop won’t ask for a permission: Tollivance hears the system audio through your sound server, and will only ever record your audio.';

// The service's page on screen recording and audio, in the system browser, or
// in a new window of the web view when the opener fails.
export const openScreenRecordingHelp = (): Promise<void> => openServicePage(SCREEN_RECORDING_HELP_PATH);

export function PrimingFlow({ app }: { app: AppState }) {
  const [step, setStep] = useState<PrimingStep>(() => (app.primingAwaitingScreenGrant.value ? 'mic' : 'primer'));
  const client = app.systemAudio;
  const mic = app.microphoneAccess;

  // Step 1: asked, then busy until the permission read that the request starts
  // has answered, or the window next gains the focus. On this desktop no
  // prompt takes the focus: the sound server's answer is the user's.
  const [screenState, setScreenState] = useState<StepState>('request');
  const asked = useRef(false);
  const granted = client.permission.value?.screen_recording === true;
  useEffect(() => {
    if (step === 'screen' && asked.current && granted) setStep('mic');
  }, [step, granted, screenState]);
  const allowScreen = () => {
    asked.current = true;
    setScreenState('busy');
    void app.requestScreenAccess().then(() => {
      if (client.permission.peek()?.screen_recording !== true) setScreenState('recovery');
    });
  };
  // The sound server may answer by now: the permission is read again, in a
  // read begun after the press, and a grant moves the flow on.
  const openScreenSettings = () => {
    void client.openSettings();
    void client.readPermissionAgain();
  };
  useEffect(() => {
    if (step !== 'screen') return;
    const stop = onWindowFocus((focused) => {
      if (!focused || !asked.current) return;
      if (client.permission.peek()?.screen_recording !== true) setScreenState('recovery');
    });
    return () => void stop.then((u) => u(), () => {});
  }, [step, client.permission]);

  // Step 2: moves on whenever the microphone is granted while it shows.
  const [micState, setMicState] = useState<StepState>('request');
  const moveOn = () => setStep(reducedMotion.peek() ? 'confirm' : 'granted');
  const micGranted = mic?.granted.value === true;
  useEffect(() => {
    if (step === 'mic' && micGranted) moveOn();
  }, [step, micGranted]);
  useEffect(() => {
    if (step !== 'granted') return;
    const t = setTimeout(() => setStep('confirm'), GRANTED_EXIT_MS);
    return () => clearTimeout(t);
  }, [step]);

  switch (step) {
    case 'primer':
      return <Introduction onContinue={() => setStep('screen')} />;
    case 'screen':
      return (
        <PermissionStep
          step="screen"
          state={screenState}
          onAllow={allowScreen}
          onOpenSettings={openScreenSettings}
        />
      );
    case 'mic':
    case 'granted':
      return (
        <PermissionStep
          step="mic"
          state={step === 'granted' ? 'busy' : micState}
          exiting={step === 'granted'}
          unavailable={!mic}
          onAllow={() => void requestMicrophone(mic, setMicState, moveOn)}
          onOpenSettings={() => void mic?.openSettings()}
        />
      );
    case 'confirm':
      return <AllSet onDone={app.finishPriming} />;
  }
}

async function requestMicrophone(
  mic: MicrophoneAccess | null,
  setState: (s: StepState) => void,
  moveOn: () => void,
): Promise<void> {
  if (!mic) return;
  setState('busy');
  let ok: boolean;
  try {
    ok = await mic.request();
  } catch {
    ok = false;
  }
  setState(ok ? 'request' : 'recovery');
  if (ok) moveOn();
}

function Introduction({ onContinue }: { onContinue: () => void }) {
  return (
    <div class="screen priming priming-intro">
      <p class="eyebrow">First-time setup</p>
      <h1 class="priming-heading">Let Tollivance hear your{'\u00a0'}lesson</h1>
      <p class="priming-body">It captures both sides of your call — your tutor and you — so your notes write themselves.</p>
      <ul class="priming-rows">
        <li>
          <span class="priming-row-icon">
            <SoundBarsGlyph size={18} />
          </span>
          <span>
            <span class="priming-row-label">Tutor audio (system audio)</span>
            <span class="priming-row-line">Hears your tutor</span>
          </span>
        </li>
        <li>
          <span class="priming-row-icon">
            <MicrophoneGlyph size={18} />
          </span>
          <span>
            <span class="priming-row-label">Microphone</span>
            <span class="priming-row-line">Hears your voice</span>
          </span>
        </li>
      </ul>
      <button type="button" class="primary" onClick={onContinue}>
        Continue to permissions
      </button>
    </div>
  );
}

// The recovery states say what did not answer on this desktop (the sound
// server, through which both the system audio and the microphone come) and what
// to check; their button opens the desktop's sound settings.
export const OPEN_SOUND_SETTINGS = 'Open Sound Settings';
const STEP_TEXTS = {
  screen: {
    eyebrow: 'Step 1 of 2',
    heading: 'Hearing your tutor',
    request: "Tollivance listens to your call's system audio to capture your tutor's side.",
    allow: 'Allow system audio',
    recovery:
      'Tollivance couldn’t reach your sound server. Make sure it is running and has an output device, and this will continue.',
  },
  mic: {
    eyebrow: 'Step 2 of 2',
    heading: 'Hearing you',
    request: 'Now your microphone, so Tollivance captures your side too. This is the last step.',
    allow: 'Allow microphone',
    recovery:
      'Tollivance couldn’t reach your microphone: your sound server didn’t answer. Make sure it is running, and this will continue.',
  },
} as const;

interface PermissionStepProps {
  step: 'screen' | 'mic';
  state: StepState;
  exiting?: boolean;
  // No client does this step's work (yet): its button stays disabled.
  unavailable?: boolean;
  onAllow: () => void;
  onOpenSettings: () => void;
}

export function PermissionStep({ step, state, exiting, unavailable, onAllow, onOpenSettings }: PermissionStepProps) {
  const t = STEP_TEXTS[step];
  const recovery = state === 'recovery';
  return (
    <div class={`screen priming priming-step priming-${step} step-${state}${exiting ? ' exiting' : ''}`}>
      <p class="eyebrow">{t.eyebrow}</p>
      <div class="priming-hero">{step === 'screen' ? <SoundBarsGlyph /> : <MicrophoneGlyph />}</div>
      <h1 class="priming-heading">{t.heading}</h1>
      <p class="priming-body">{recovery ? t.recovery : t.request}</p>
      <button
        type="button"
        class="primary"
        disabled={state === 'busy' || (!recovery && unavailable)}
        onClick={recovery ? onOpenSettings : onAllow}
      >
        {recovery ? OPEN_SOUND_SETTINGS : t.allow}
      </button>
      <div class="priming-dots" aria-hidden="true">
        <span class={step === 'screen' ? 'dot active' : 'dot'} />
        <span class={step === 'mic' ? 'dot active' : 'dot'} />
      </div>
      {state === 'request' && (
        <p class="priming-footnote">
          {step === 'screen' ? (
            <>
              {SCREEN_FOOTNOTE}{' '}
              <button
                type="button"
                class="link-button"
                aria-label="Learn more about Screen Recording and audio"
                onClick={() => void openScreenRecordingHelp()}
              >
                Learn more
              </button>
            </>
          ) : (
            'Nothing records until you press "Start Recording"'
          )}
        </p>
      )}
    </div>
  );
}

function AllSet({ onDone }: { onDone: () => void }) {
  return (
    <div class="screen priming priming-confirm">
      <div class="priming-hero done">
        <CheckGlyph />
      </div>
      <h1 class="priming-heading">You're all set</h1>
      <p class="priming-body">
        Join your lesson and press Start Recording when you're ready. Tollivance listens quietly in the background.
      </p>
      <ul class="priming-rows confirmed">
        <li>
          <span class="priming-row-label">System audio</span>
          <span class="priming-row-check">
            <CheckGlyph size={16} />
          </span>
        </li>
        <li>
          <span class="priming-row-label">Microphone</span>
          <span class="priming-row-check">
            <CheckGlyph size={16} />
          </span>
        </li>
      </ul>
      <button type="button" class="primary" onClick={onDone}>
        Start using Tollivance
      </button>
    </div>
  );
}
