// Operations on the page's own window ("main") through the window plug-in.
import { invoke, listen, type UnlistenFn } from '../ipc';

export const WINDOW_LABEL = 'main';

export interface Position { x: number; y: number }
export interface Size { width: number; height: number }
export interface Monitor {
  name: string | null;
  position: Position; // physical pixels
  size: Size; // physical pixels
  workArea: { position: Position; size: Size };
  scaleFactor: number;
}

// Sizes and positions travel tagged with their unit, as the plug-in expects.
export type Unit = 'Logical' | 'Physical';
function tagged<T>(unit: Unit, v: T): Record<string, T> {
  return { [unit]: v };
}

const call = <T = null>(command: string, args: Record<string, unknown> = {}) =>
  invoke<T>(`plugin:window|${command}`, { label: WINDOW_LABEL, ...args });

export const appWindow = {
  outerPosition: () => call<Position>('outer_position'), // physical pixels
  outerSize: () => call<Size>('outer_size'),
  scaleFactor: () => call<number>('scale_factor'),
  currentMonitor: () => call<Monitor | null>('current_monitor'),
  primaryMonitor: () => call<Monitor | null>('primary_monitor'),
  availableMonitors: () => call<Monitor[]>('available_monitors'),
  isMinimized: () => call<boolean>('is_minimized'),
  isFocused: () => call<boolean>('is_focused'),
  minimize: () => call('minimize'),
  unminimize: () => call('unminimize'),
  setFocus: () => call('set_focus'),
  setSize: (size: Size, unit: Unit = 'Logical') => call('set_size', { value: tagged(unit, size) }),
  setPosition: (p: Position, unit: Unit = 'Logical') => call('set_position', { value: tagged(unit, p) }),
  setAlwaysOnTop: (value: boolean) => call('set_always_on_top', { value }),
  setDecorations: (value: boolean) => call('set_decorations', { value }),
  setShadow: (value: boolean) => call('set_shadow', { value }),
  setVisibleOnAllWorkspaces: (value: boolean) => call('set_visible_on_all_workspaces', { value }),
  startDragging: () => call('start_dragging'),
};

// The framework's event for focus changes of the window.
export const FOCUS_EVENT = 'window-focus-changed';

// Calls `handler` with true when the window gains the input focus and false
// when it loses it; answers a function that stops listening.
export function onWindowFocus(handler: (focused: boolean) => void): Promise<UnlistenFn> {
  return listen<unknown>(FOCUS_EVENT, (payload) => handler(payload === true));
}
