// The page's composition root: it builds the clients and the session, wires
// them to one another, and selects what the window shows. Only ui/ and
// main.tsx stand above it.
import { computed, effect, signal, untracked, type ReadonlySignal, type Signal } from '@preact/signals';
import { Billing } from '../billing/billing';
import { SystemAudioClient } from '../audio/systemAudioClient';
import { MicrophoneClient } from '../mic/micClient';
import { MicMonitor } from '../mic/micMonitor';
import { SessionController } from '../session/controller';
import type { ScreenPhase } from '../session/session';
import { SignInState } from '../state/signIn';
import { Theme } from '../state/theme';
import { readLastLanguage, readPrimingFlags, writePermissionsPrimed, writePrimingAwaitingScreenGrant } from '../state/settings';
import { UpdaterMachine } from '../state/updater';
import { serviceAddress } from '../service/address';
import { SaveFlow } from '../save/saveFlow';
import { reducedMotion } from '../state/motion';
import { RibbonMode } from '../ribbon/ribbonMode';
import { CaptureStallDetector } from '../ribbon/pillState';

export type Screen = 'pill' | 'loading' | 'signIn' | 'priming' | 'main';

export interface SelectionInput {
  pillForm: boolean;
  loading: boolean;
  authenticated: boolean;
  // null while the priming flags have not been read yet.
  primed: boolean | null;
}

// First match wins.
export function selectScreen(s: SelectionInput): Screen {
  if (s.pillForm) return 'pill';
  if (s.loading || (s.authenticated && s.primed === null)) return 'loading';
  if (!s.authenticated) return 'signIn';
  if (!s.primed) return 'priming';
  return 'main';
}

// What the priming's microphone step asks of the microphone client.
export interface MicrophoneAccess {
  // The microphone permission as last read (at start and at every window
  // focus); null until known.
  readonly granted: ReadonlySignal<boolean | null>;
  // Asks the system for access, then reads the permission; false when it is
  // not granted or the read failed.
  request(): Promise<boolean>;
  openSettings(): Promise<void>;
}

export class AppState {
  readonly signIn = new SignInState();
  readonly theme = new Theme();
  readonly updater: UpdaterMachine;
  // The window shows the pill instead of the full page; ribbon mode sets it.
  readonly pillForm = signal(false);
  readonly ribbon: RibbonMode;
  readonly stall = new CaptureStallDetector();
  readonly phase = signal<ScreenPhase>('setup');
  // The session language for the next save, from the settings at start.
  readonly language = signal<string | null>(null);
  readonly primed = signal<boolean | null>(null);
  // As read at start: the priming resumes at its microphone step.
  readonly primingAwaitingScreenGrant = signal(false);
  readonly systemAudio: SystemAudioClient;
  // The user pressed "Allow system audio" during this run of the page.
  readonly screenAccessRequested = signal(false);
  // Screen access is armed once the user is primed or has asked for it, for
  // as long as the user stays signed in; the system-audio client is enabled
  // (and reads the permission) only while it is.
  readonly screenAccessArmed = computed(
    () => this.signIn.authenticated.value && (this.primed.value === true || this.screenAccessRequested.value),
  );
  readonly mic: MicrophoneClient;
  // The microphone client's side of the priming.
  microphoneAccess: MicrophoneAccess | null;
  // The message of the last failed recording start, for the setup notice.
  readonly startError: Signal<string | null>;
  readonly recording: SessionController;
  readonly save: SaveFlow;
  readonly billing: Billing;
  // The setup screen's live microphone level.
  readonly monitor = new MicMonitor();
  private stopArming: (() => void) | null = null;
  private stopFollowing: Array<() => void> = [];

  readonly screen = computed<Screen>(() =>
    selectScreen({
      pillForm: this.pillForm.value,
      loading: this.signIn.loading.value,
      authenticated: this.signIn.authenticated.value,
      primed: this.primed.value,
    }),
  );

  constructor(options: { systemAudio?: SystemAudioClient; mic?: MicrophoneClient; updater?: UpdaterMachine } = {}) {
    this.systemAudio = options.systemAudio ?? new SystemAudioClient();
    this.updater = options.updater ?? new UpdaterMachine();
    const mic = (this.mic = options.mic ?? new MicrophoneClient());
    this.microphoneAccess = {
      granted: computed(() => mic.micPermission.value?.microphone ?? null),
      request: () => mic.requestPermission(),
      openSettings: () => mic.openMicSettings(),
    };
    this.recording = new SessionController(this.systemAudio, mic);
    this.startError = this.recording.startError;
    this.save = new SaveFlow(this.recording, {
      language: this.language,
      authenticated: this.signIn.authenticated,
      reducedMotion,
      setStartError: (text) => (this.startError.value = text),
      onResetToSetup: () => this.billing.closeDialog(),
    });
    this.billing = new Billing({
      userId: () => this.signIn.user.peek()?.id ?? null,
      // The controller's own start: past the balance gate the record button
      // goes straight on to the session, not back through this root.
      beginRecording: this.recording.beginRecording,
    });
    const recording = computed(() => this.recording.screenPhase.value === 'recording');
    this.ribbon = new RibbonMode({
      recording,
      stopping: this.recording.stopping,
      pillForm: this.pillForm,
      reducedMotion,
    });
  }

  // The microphone client works once the user is through the priming.
  readonly micEnabled = computed(() => this.signIn.authenticated.value && this.primed.value === true);

  async start(): Promise<void> {
    this.stopArming ??= effect(() => this.systemAudio.setEnabled(this.screenAccessArmed.value));
    if (this.stopFollowing.length === 0) {
      const rec = this.recording;
      this.mic.start();
      rec.start();
      this.save.start();
      this.ribbon.start();
      const billing = this.billing;
      billing.start();
      let lastServerSession: string | null = null;
      this.stopFollowing.push(
        this.stall.follow(rec),
        effect(() => this.mic.setEnabled(this.micEnabled.value)),
        // The balance is read while signed in; each saved session may have
        // used one, so a new server session reads it again.
        effect(() => billing.balance.setEnabled(this.signIn.authenticated.value && !this.signIn.loading.value)),
        effect(() => {
          const id = this.save.upload.serverSessionId.value;
          if (id === null || id === lastServerSession) return;
          lastServerSession = id;
          untracked(() => billing.balance.forceRefresh());
        }),
        effect(() => {
          this.phase.value = rec.screenPhase.value;
        }),
      );
      // The monitor runs while no session runs, the microphone is on and
      // allowed and the client is enabled, for the chosen device.
      this.monitor.follow(
        computed(() =>
          rec.session.phase.value === 'idle' &&
          !rec.muteSwitch.value &&
          this.mic.micPermission.value?.microphone === true &&
          this.micEnabled.value
            ? this.mic.selectedMicId.value
            : undefined,
        ),
      );
    }
    // The service address is read once, now; the updater's first check runs
    // whatever the sign-in state, then every 12 hours.
    void serviceAddress();
    this.updater.start();
    await Promise.all([
      this.signIn.start(),
      this.theme.start(),
      this.readMainViewSettings(),
      this.systemAudio.start(),
    ]);
  }

  // "Allow system audio" in the priming: screen access becomes armed, which
  // reads the permission. Settles once that read has answered.
  requestScreenAccess = (): Promise<void> => {
    this.screenAccessRequested.value = true;
    void writePrimingAwaitingScreenGrant(true);
    return this.systemAudio.readPermission();
  };

  // The end of the priming: stored, and the user is primed for this run.
  finishPriming = (): void => {
    void writePermissionsPrimed(true);
    void writePrimingAwaitingScreenGrant(false);
    this.primed.value = true;
  };

  private async readMainViewSettings(): Promise<void> {
    await Promise.all([
      readLastLanguage().then((language) => {
        this.language.value = language;
      }),
      readPrimingFlags().then((flags) => {
        this.primingAwaitingScreenGrant.value = flags.primingAwaitingScreenGrant;
        this.primed.value = flags.permissionsPrimed;
      }),
    ]);
  }
}
