// One save operation's native calls: the sign-in check, the upload of the
// tracks and the creation of the session at the service. Answers of an older
// operation (a reset or a newer save took over) are dropped by the operation
// token; answers of a superseded upload or creation by their sequence numbers.
import { batch, signal } from '@preact/signals';
import { errorText, invoke, listen, type UnlistenFn } from '../ipc';
import { isObject } from '../guards';
import type { ArgsOf } from '../commands';

// What the page sends to create_session.
export type CreateSessionArgs = ArgsOf<'create_session'>;

export type UploadPhase = 'idle' | 'uploading' | 'upload_complete' | 'creating_session' | 'done' | 'error';
export type UploadStep = 'uploading_tab' | 'uploading_mic' | 'creating_session';

export interface OperationToken {
  readonly sessionId: string;
  readonly generation: number;
}

export const ERR_NOTHING_TO_UPLOAD = 'No verified audio is available to upload.';
export const ERR_NOT_AUTHENTICATED = 'Not authenticated';
export const ERR_SILENT_TAB_NO_MIC =
  'Your microphone audio couldn’t be uploaded, and your tutor’s audio was silent. Try saving again.';

// A track handed to start_upload whose key came back null did not arrive.
export interface FailedTracks {
  tab: boolean;
  mic: boolean;
}

const keyOf = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export class UploadClient {
  readonly phase = signal<UploadPhase>('idle');
  readonly currentStep = signal<UploadStep | null>(null);
  readonly errorDetail = signal('');
  readonly tabR2Key = signal<string | null>(null);
  readonly micR2Key = signal<string | null>(null);
  readonly serverSessionId = signal<string | null>(null);
  readonly failedTracks = signal<FailedTracks>({ tab: false, mic: false });
  private current: OperationToken | null = null;
  private generation = 0;
  private uploadSeq = 0;
  private createSeq = 0;
  private unlisten: UnlistenFn | null = null;

  async start(): Promise<void> {
    this.unlisten ??= await listen('upload-step', (p) => this.onStep(p));
  }

  async dispose(): Promise<void> {
    const u = this.unlisten;
    this.unlisten = null;
    await u?.();
  }

  beginOperation(sessionId: string): OperationToken {
    const token = Object.freeze({ sessionId, generation: this.generation });
    this.current = token;
    return token;
  }

  isOperationCurrent(token: OperationToken): boolean {
    const c = this.current;
    return c !== null && c.sessionId === token.sessionId && c.generation === token.generation && token.generation === this.generation;
  }

  private settled(): boolean {
    const p = this.phase.peek();
    return p === 'done' || p === 'error';
  }

  async startUpload(
    token: OperationToken,
    tabPath: string | null,
    micPath: string | null,
    { tabKnownSilent }: { tabKnownSilent: boolean },
  ): Promise<boolean> {
    if (!this.isOperationCurrent(token)) return false;
    const seq = ++this.uploadSeq;
    const live = () => this.isOperationCurrent(token) && seq === this.uploadSeq;
    if (micPath === null && (tabPath === null || tabKnownSilent)) {
      batch(() => {
        this.phase.value = 'idle';
        this.errorDetail.value = ERR_NOTHING_TO_UPLOAD;
      });
      return false;
    }
    batch(() => {
      this.phase.value = 'uploading';
      this.errorDetail.value = '';
      this.failedTracks.value = { tab: false, mic: false };
    });
    try {
      const auth = await invoke('check_auth_status');
      if (!live()) return false;
      if (!(isObject(auth) && auth.authenticated === true)) {
        this.fail(ERR_NOT_AUTHENTICATED);
        return false;
      }
      const answer = await invoke('start_upload', { sessionId: token.sessionId, tabPath, micPath, tabKnownSilent });
      if (!live()) return false;
      const tabKey = isObject(answer) ? keyOf(answer.tab_r2_key) : null;
      const micKey = isObject(answer) ? keyOf(answer.mic_r2_key) : null;
      if (this.settled()) return false;
      if (tabKnownSilent && micKey === null) {
        batch(() => {
          this.phase.value = 'error';
          this.currentStep.value = null;
          this.errorDetail.value = ERR_SILENT_TAB_NO_MIC;
        });
        return false;
      }
      batch(() => {
        this.phase.value = 'upload_complete';
        this.currentStep.value = null;
        this.tabR2Key.value = tabKey;
        this.micR2Key.value = micKey;
        this.failedTracks.value = { tab: tabPath !== null && tabKey === null, mic: micPath !== null && micKey === null };
      });
      return true;
    } catch (e) {
      if (!live()) return false;
      console.error('[upload] startUpload failed:', e);
      this.fail(errorText(e));
      return false;
    }
  }

  async createSession(token: OperationToken, params: CreateSessionArgs): Promise<string | null> {
    if (!this.isOperationCurrent(token)) return null;
    const seq = ++this.createSeq;
    const live = () => this.isOperationCurrent(token) && seq === this.createSeq;
    if (!this.settled()) {
      batch(() => {
        this.phase.value = 'creating_session';
        this.currentStep.value = 'creating_session';
        this.errorDetail.value = '';
      });
    }
    try {
      const id = await invoke('create_session', params);
      if (!live()) return null;
      if (typeof id !== 'string' || id === '') throw 'Invalid session identifier';
      if (this.phase.peek() !== 'done') {
        batch(() => {
          this.phase.value = 'done';
          this.currentStep.value = null;
          this.serverSessionId.value = id;
        });
      }
      return id;
    } catch (e) {
      if (!live()) return null;
      console.error('[upload] createSession failed:', e);
      if (this.phase.peek() !== 'done') this.fail(errorText(e));
      return null;
    }
  }

  reset(): void {
    this.generation++;
    this.uploadSeq++;
    this.createSeq++;
    this.current = null;
    batch(() => {
      this.phase.value = 'idle';
      this.currentStep.value = null;
      this.errorDetail.value = '';
      this.tabR2Key.value = null;
      this.micR2Key.value = null;
      this.serverSessionId.value = null;
      this.failedTracks.value = { tab: false, mic: false };
    });
  }

  private fail(detail: string): void {
    batch(() => {
      this.phase.value = 'error';
      this.errorDetail.value = detail;
    });
  }

  private onStep(payload: unknown): void {
    if (!isObject(payload)) return;
    const step = payload.step;
    const phase = this.phase.peek();
    if ((step === 'uploading_tab' || step === 'uploading_mic') && phase === 'uploading') this.currentStep.value = step;
    else if (step === 'creating_session' && phase === 'creating_session') this.currentStep.value = step;
  }
}
