// The bar at the bottom of the window that offers a downloaded update.
import type { UpdateState } from '../state/updater';

// Each text with its key; the English text is what shows.
export const UPDATE_TEXTS = {
  'update.ready.stem': 'Update downloaded. Restart to apply.',
  'update.ready.action': 'Restart now',
  'update.failed.stem': "Update couldn't be applied automatically.",
  'update.failed.action': 'Try again',
} as const;

export interface UpdatePillProps {
  state: UpdateState;
  recordingShown: boolean;
  // False where a restart could lose a recording or an unsaved session: the
  // pill then says that the update is ready but offers no restart.
  restartAllowed: boolean;
  restartNow(): void;
  tryAgain(): void;
}

export function UpdatePill({ state, recordingShown, restartAllowed, restartNow, tryAgain }: UpdatePillProps) {
  if (recordingShown || (state !== 'ready_to_install' && state !== 'install_failed')) return null;
  const ready = state === 'ready_to_install';
  const stem = ready ? UPDATE_TEXTS['update.ready.stem'] : UPDATE_TEXTS['update.failed.stem'];
  const showAction = !ready || restartAllowed;
  return (
    <div class="update-pill" role="status" aria-live="polite">
      <span class="update-pill-stem">{stem}</span>
      {showAction && (
        <button type="button" class="update-pill-action" onClick={ready ? restartNow : tryAgain}>
          {ready ? UPDATE_TEXTS['update.ready.action'] : UPDATE_TEXTS['update.failed.action']}
        </button>
      )}
    </div>
  );
}
