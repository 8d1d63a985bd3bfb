// The colour theme: a mode applied as classes of the page's root element.
import { signal } from '@preact/signals';
import { readThemeMode, writeThemeMode, type ThemeMode } from './settings';

export class Theme {
  readonly mode = signal<ThemeMode>('system');

  constructor(private readonly root: HTMLElement = document.documentElement) {}

  async start(): Promise<void> {
    this.apply(await readThemeMode());
  }

  setTheme = (mode: ThemeMode): void => {
    this.apply(mode);
    void writeThemeMode(mode);
  };

  private apply(mode: ThemeMode): void {
    this.mode.value = mode;
    this.root.classList.toggle('light', mode === 'light');
    this.root.classList.toggle('dark', mode === 'dark');
  }
}
