// The setup screen: the permission check, the screen-recording permission card
// while system audio cannot be captured, otherwise the setup view with its
// notice slot.
import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import type { AppState } from '../app/root';
import { ERR_RESTART_TO_RESOLVE } from '../audio/cleanupRecord';
import type { SystemAudioClient } from '../audio/systemAudioClient';
import { BalanceNotice } from './Balance';
import { SetupMicControl } from './MicControl';
import { OPEN_SOUND_SETTINGS } from './Priming';

// How long the restarting card waits before it relaunches the application.
export const RESTART_DELAY_MS = 1000;
// The card's expired form: on this desktop nothing resets a permission; the
// system audio is lost when the sound server can no longer be reached.
export const EXPIRED_HEADING = 'Your sound server can’t be reached';
export const EXPIRED_TEXT =
  'Tollivance Recorder captures system audio through your desktop’s sound server, which stopped answering. Make sure it is running to continue capturing audio.';

// The card's normal form: the system audio comes from the desktop's sound
// server, which did not answer; nothing restarts, the setup view replaces the
// card once a check at window focus finds the sound server.
export const NORMAL_HEADING = 'Sound server needed';
export const NORMAL_TEXT =
  'Tollivance Recorder needs your desktop’s sound server to capture system audio from your tutoring sessions.';
export const CARD_STEPS = [
  `Click "${OPEN_SOUND_SETTINGS}" below`,
  'Make sure your sound server is running',
  'Make sure it has an output device',
  'Come back to this window to continue',
];

export type PermissionCardForm = 'normal' | 'expired' | 'restarting';

interface PermissionCardProps {
  form: PermissionCardForm;
  onOpenSettings: () => void;
  // Called once, a moment after the card shows its restarting form.
  onRestart?: () => void;
}

export function PermissionCard({ form, onOpenSettings, onRestart }: PermissionCardProps) {
  useEffect(() => {
    if (form !== 'restarting' || !onRestart) return;
    const t = setTimeout(onRestart, RESTART_DELAY_MS);
    return () => clearTimeout(t);
    // Once per showing of the restarting form: a new callback from a re-render
    // must not start the delay again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [form]);

  if (form === 'restarting') {
    return (
      <div class="permission-card restarting" role="status">
        <p class="permission-card-text">Restarting to activate...</p>
      </div>
    );
  }
  const expired = form === 'expired';
  return (
    <div class={`permission-card${expired ? ' expired' : ''}`}>
      <h2 class="permission-card-heading">{expired ? EXPIRED_HEADING : NORMAL_HEADING}</h2>
      <p class="permission-card-text">{expired ? EXPIRED_TEXT : NORMAL_TEXT}</p>
      <ol class="permission-card-steps">
        {CARD_STEPS.map((step) => (
          <li>{step}</li>
        ))}
      </ol>
      <button type="button" class="primary" onClick={onOpenSettings}>
        {OPEN_SOUND_SETTINGS}
      </button>
    </div>
  );
}

// The notice under the record button. One occupant at a time, first match
// wins: a system-audio cleanup that needs a restart (nothing else can work
// until it is resolved, and only the restart resolves it), then the failure of
// the last start, then the balance notice.
export function SetupNotice({ app, balanceNotice }: { app: AppState; balanceNotice?: ComponentChildren }) {
  const sa = app.systemAudio;
  if (sa.restartRequired.value) return <CleanupNotice client={sa} />;
  const startError = app.startError.value;
  if (startError) {
    return (
      <div class="notice notice-failure" role="alert">
        {startError}
      </div>
    );
  }
  return balanceNotice ? <>{balanceNotice}</> : null;
}

function CleanupNotice({ client }: { client: SystemAudioClient }) {
  const restarting = client.restartInProgress.value;
  return (
    <div class="notice notice-failure cleanup-notice" role="alert">
      <span>{client.error.value ?? ERR_RESTART_TO_RESOLVE}</span>
      <button type="button" class="notice-action" disabled={restarting} onClick={() => void client.restartApp()}>
        Restart Tollivance
      </button>
    </div>
  );
}

export function SetupScreen({ app }: { app: AppState }) {
  const sa = app.systemAudio;
  if (sa.permissionLoading.value || app.mic.micPermissionLoading.value) {
    return (
      <div class="screen checking-permissions">
        <p class="faint">Checking permissions...</p>
      </div>
    );
  }
  const status = sa.permission.value;
  if (status?.screen_recording !== true) {
    return (
      <div class="screen permission-screen">
        <PermissionCard form={status?.was_previously_granted ? 'expired' : 'normal'} onOpenSettings={() => void sa.openSettings()} />
      </div>
    );
  }
  const micGranted = app.mic.micPermission.value?.microphone === true;
  const rec = app.recording;
  return (
    <div class="screen setup-view">
      {!micGranted && (
        <div class="mic-banner">
          <span>Microphone access needed</span>
          <button type="button" class="banner-action" onClick={() => void app.mic.openMicSettings()}>
            Open Settings
          </button>
        </div>
      )}
      <div class="setup-middle">
        <button
          type="button"
          class="record-button"
          title="Start recording your session"
          aria-label="Start recording"
          disabled={rec.startRunning.value}
          onClick={app.billing.startRecording}
        >
          <span class="record-dot" aria-hidden="true" />
        </button>
        <span class="record-label" aria-hidden="true">
          Start Recording
        </span>
        <div class="setup-notice-slot">
          <SetupNotice app={app} balanceNotice={<BalanceNotice billing={app.billing} signIn={app.signIn} />} />
        </div>
      </div>
      {micGranted && <SetupMicControl app={app} />}
    </div>
  );
}
