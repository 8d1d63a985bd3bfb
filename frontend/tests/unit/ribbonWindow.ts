// A fake window for ribbon-mode tests: every window and overlay command
// answers, the window sits at a given outer position on one 1440x900 monitor,
// and the calls read back as short lines.
import type { FakeBridge } from './fakeBridge';

export const OVERLAY_COMMANDS = [
  'main_thread_barrier',
  'set_window_alpha',
  'set_frame_animated',
  'set_fullscreen_auxiliary',
  'set_hover_tracking',
  'set_minimize_interception',
  'set_pill_backplate',
  'write_ribbon_entry_trace',
  'cancel_pill_drag',
  'plugin:window|unminimize',
  'plugin:window|set_decorations',
  'plugin:window|set_shadow',
  'plugin:window|set_always_on_top',
  'plugin:window|set_visible_on_all_workspaces',
  'plugin:window|set_focus',
];

export function monitor(x: number, y: number, width: number, height: number, scaleFactor = 1) {
  const rect = { position: { x, y }, size: { width, height } };
  return { name: 'screen', ...rect, workArea: rect, scaleFactor };
}

export function fakeWindow(fake: FakeBridge, options: { outer?: { x: number; y: number }; scale?: number } = {}) {
  const scale = options.scale ?? 1;
  const screen = monitor(0, 0, 1440 * scale, 900 * scale, scale);
  for (const c of OVERLAY_COMMANDS) fake.answer(c, () => null);
  fake.answer('plugin:window|outer_position', () => options.outer ?? { x: 200 * scale, y: 150 * scale });
  fake.answer('plugin:window|scale_factor', () => scale);
  fake.answer('plugin:window|current_monitor', () => screen);
  fake.answer('plugin:window|available_monitors', () => [screen]);
  fake.answer('plugin:window|primary_monitor', () => screen);
  return fake;
}

// One line per call: trace markers as "trace OP PHASE", window plug-in calls
// as "win NAME VALUE", other commands as "NAME {args}".
export function lines(fake: FakeBridge, from = 0): string[] {
  return fake.calls.slice(from).map(({ command, args }) => {
    if (command === 'write_ribbon_entry_trace') {
      return `trace ${args.sequence} ${args.operation} ${args.phase}${args.replace ? ' replace' : ''}`;
    }
    if (command.startsWith('plugin:window|')) {
      const name = command.slice('plugin:window|'.length);
      return 'value' in args ? `win ${name} ${JSON.stringify(args.value)}` : `win ${name}`;
    }
    return Object.keys(args).length ? `${command} ${JSON.stringify(args)}` : command;
  });
}
