// The bottom bar: the theme menu at the left, the user menu at the right.
import type { ComponentChildren } from 'preact';
import type { ThemeMode } from '../state/settings';
import { initials, type SignInState } from '../state/signIn';
import type { Theme } from '../state/theme';
import { openUrl } from '../native/opener';
import { invoke } from '../ipc';
import { Caret, Menu } from './Menu';

const MODES: Array<[ThemeMode, string]> = [
  ['system', 'System'],
  ['light', 'Light'],
  ['dark', 'Dark'],
];

function SunGlyph() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" class="glyph">
      <circle cx="8" cy="8" r="3" fill="none" stroke="currentColor" stroke-width="1.4" />
      <path
        d="M8 1v2M8 13v2M1 8h2M13 8h2M3 3l1.4 1.4M11.6 11.6L13 13M3 13l1.4-1.4M11.6 4.4L13 3"
        stroke="currentColor"
        stroke-width="1.4"
        stroke-linecap="round"
      />
    </svg>
  );
}

// The service's support page in the system browser; a failure is ignored.
async function openHelp(): Promise<void> {
  try {
    const base = await invoke('get_api_base');
    await openUrl(`${base}/support`);
  } catch {
    // Nothing to tell the user.
  }
}

export function ThemeMenu({ theme }: { theme: Theme }) {
  return (
    <Menu className="theme-menu" tooltip="Change theme" label="Theme settings" button={[<SunGlyph />, <Caret />]}>
      {(close) =>
        MODES.map(([mode, name]) => (
          <button
            type="button"
            role="menuitemradio"
            aria-checked={theme.mode.value === mode}
            class="menu-item"
            onClick={() => {
              theme.setTheme(mode);
              close();
            }}
          >
            <span class="menu-check">{theme.mode.value === mode ? '✓' : ''}</span>
            {name}
          </button>
        ))
      }
    </Menu>
  );
}

// An entry of the user menu: it closes the menu, then does its action.
function MenuAction({ close, action, children }: { close: () => void; action: () => unknown; children: ComponentChildren }) {
  return (
    <button
      type="button"
      role="menuitem"
      class="menu-item"
      onClick={() => {
        close();
        void action();
      }}
    >
      {children}
    </button>
  );
}

export function UserMenu({ signIn }: { signIn: SignInState }) {
  const name = signIn.user.value?.name ?? null;
  return (
    <Menu
      className="user-menu"
      tooltip="Account"
      label="User menu"
      align="right"
      button={[
        <span class="avatar" aria-hidden="true">
          {initials(name)}
        </span>,
        <Caret />,
      ]}
    >
      {(close) => [
        name ? <div class="menu-heading">{name}</div> : null,
        <MenuAction close={close} action={openHelp}>
          Help &amp; Support
        </MenuAction>,
        <MenuAction close={close} action={() => signIn.signOut()}>
          Sign out
        </MenuAction>,
      ]}
    </Menu>
  );
}

export function BottomBar({ theme, signIn }: { theme: Theme; signIn: SignInState }) {
  return (
    <nav class="bottom-bar">
      <ThemeMenu theme={theme} />
      <UserMenu signIn={signIn} />
    </nav>
  );
}
