// Page-wide state of the shell and the selection of what the window shows.
import { computed, signal } from '@preact/signals';
import { SignInState } from './signIn';
import { Theme } from './theme';
import { readLastLanguage, readPrimingFlags } from './settings';
import { UpdaterMachine } from './updater';
import { serviceAddress } from '../service/address';

// The screen phase of a recording session.
export type ScreenPhase = 'setup' | 'recording' | 'confirm' | 'uploading' | 'done';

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

export class AppState {
  readonly signIn = new SignInState();
  readonly theme = new Theme();
  readonly updater: UpdaterMachine;
  // The window shows the pill instead of the full page.
  readonly pillForm = signal(false);
  readonly phase = signal<ScreenPhase>('setup');
  // The session language for the next save, from the settings at start.
  readonly language = signal<string | null>(null);
  readonly primed = signal<boolean | null>(null);
  readonly primingAwaitingScreenGrant = signal(false);

  constructor(updater: UpdaterMachine = new UpdaterMachine()) {
    this.updater = updater;
  }

  readonly screen = computed<Screen>(() =>
    selectScreen({
      pillForm: this.pillForm.value,
      loading: this.signIn.loading.value,
      authenticated: this.signIn.authenticated.value,
      primed: this.primed.value,
    }),
  );

  async start(): Promise<void> {
    // The service address is read once, now; the updater's first check runs
    // whatever the sign-in state, then every 12 hours.
    void serviceAddress();
    this.updater.start();
    await Promise.all([this.signIn.start(), this.theme.start(), this.readMainViewSettings()]);
  }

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
