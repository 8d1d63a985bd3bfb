// The native application's own commands as the page may send them: each name
// with its argument keys and their kinds. The native side checks every
// argument against its command table before a handler runs, so an argument
// typed wrongly here would fail at run time; `invoke` takes its types from
// this list, and a unit test compares it with the native table
// (tests/unit/commandTable.test.ts).
//
// Kinds: 'text', 'number' (any number), 'unsigned' (a non-negative integer),
// 'boolean', 'texts' (a list of texts), 'json' (any JSON value), 'record' (an
// object the subsystem reads itself), 'channel' (a Channel from ../ipc), or a
// list of the texts allowed. A '?' after a kind, or `optional: true` with a
// list, marks an argument the page may leave out or send as null.

type Scalar = 'text' | 'number' | 'unsigned' | 'boolean' | 'texts' | 'json' | 'record' | 'channel';
export type ArgSpec = Scalar | `${Scalar}?` | { oneOf: readonly string[]; optional?: boolean };

export const COMMANDS = {
  main_thread_barrier: {},
  set_window_alpha: { target: 'number', durationMs: 'unsigned?' },
  set_frame_animated: {
    x: 'number',
    y: 'number',
    width: 'number',
    height: 'number',
    animate: 'boolean',
    durationMs: 'number?',
  },
  set_fullscreen_auxiliary: { enabled: 'boolean', restoreSequence: 'unsigned?' },
  cancel_pill_drag: {},
  start_pill_drag: { grabX: 'number', grabY: 'number' },
  set_pill_backplate: {
    enabled: 'boolean',
    edge: { oneOf: ['left', 'right'], optional: true },
    entrySequence: 'unsigned?',
  },
  set_minimize_interception: { enabled: 'boolean' },
  write_ribbon_entry_trace: { sequence: 'unsigned', operation: 'text', phase: 'text', replace: 'boolean' },
  set_hover_tracking: { enabled: 'boolean', restoreSequence: 'unsigned?', entrySequence: 'unsigned?' },
  delete_session_files: { sessionId: 'text' },
  create_session: {
    sessionId: 'text',
    startedAt: 'text',
    tabR2Key: 'text?',
    micR2Key: 'text?',
    targetLanguage: 'text',
    tutorName: 'text?',
    sessionTitle: 'text?',
    participatingStreams: 'texts',
    tabDurationSecs: 'number?',
    tabBytes: 'unsigned?',
    micDurationSecs: 'number?',
    micBytes: 'unsigned?',
    systemAudio: 'json?',
  },
  start_upload: { sessionId: 'text', tabPath: 'text?', micPath: 'text?', tabKnownSilent: 'boolean?' },
  open_mic_settings: {},
  request_mic_permission: {},
  check_mic_permission: {},
  get_mic_capture_resolution: { sessionId: 'text' },
  cancel_mic_capture: { sessionId: 'text' },
  set_mic_capture_muted: { sessionId: 'text', epoch: 'unsigned', muted: 'boolean' },
  stop_mic_capture: { sessionId: 'text', epoch: 'unsigned?' },
  start_mic_capture: { sessionId: 'text', onLevel: 'channel', confirmLive: 'boolean?', muted: 'boolean?' },
  stop_mic_monitor: {},
  start_mic_monitor: { deviceId: 'text?', onLevel: 'channel' },
  select_mic_device: { deviceId: 'text' },
  list_mic_devices: {},
  disarm_session_limit: { sessionId: 'text', generation: 'unsigned' },
  get_session_limit_state: { sessionId: 'text', generation: 'unsigned' },
  arm_session_limit: { sessionId: 'text' },
  restart_app: {},
  open_screen_recording_settings: {},
  log_system_audio_diagnostic: { event: 'record' },
  reconcile_successor_cleanup: { args: 'record' },
  retire_invalid_terminal_delivery: { captureRequestId: 'text', sessionId: 'text' },
  retire_terminal: { captureRequestId: 'text', epoch: 'unsigned', terminalId: 'text', sessionId: 'text' },
  ack_terminal: { captureRequestId: 'text', epoch: 'unsigned', terminalId: 'text', sessionId: 'text' },
  stop_capture: { args: 'record' },
  start_capture: { captureRequestId: 'text', sessionId: 'text', onLevel: 'channel', onTruth: 'channel' },
  check_permission: {},
  get_device_token: {},
  sign_out: {},
  get_api_base: {},
  check_auth_status: {},
  start_auth: {},
} as const satisfies Record<string, Record<string, ArgSpec>>;

export type CommandName = keyof typeof COMMANDS;

// The sign-in state as check_auth_status answers it; the user record is
// checked where it is read (state/signIn.ts).
export interface AuthStatus {
  authenticated: boolean;
  user: unknown;
}

// The answers the page reads as typed values; the others arrive as unknown and
// are checked where they are read.
interface Answers {
  get_api_base: string;
  get_device_token: string;
  check_auth_status: AuthStatus;
}
export type AnswerOf<K extends CommandName> = K extends keyof Answers ? Answers[K] : unknown;

// What a channel argument must be: anything that turns into the channel's text.
export interface ChannelArg {
  toJSON(): string;
}

type ValueOf<S> = S extends { oneOf: readonly (infer C)[] }
  ? C
  : S extends `${infer B}?`
    ? ValueOf<B>
    : S extends 'text'
      ? string
      : S extends 'number' | 'unsigned'
        ? number
        : S extends 'boolean'
          ? boolean
          : S extends 'texts'
            ? readonly string[]
            : S extends 'record'
              ? object
              : S extends 'channel'
                ? ChannelArg
                : unknown;
type IsOptional<S> = S extends `${string}?` ? true : S extends { optional: true } ? true : false;

type Specs<K extends CommandName> = (typeof COMMANDS)[K];
export type ArgsOf<K extends CommandName> = {
  [P in keyof Specs<K> as IsOptional<Specs<K>[P]> extends true ? never : P]: ValueOf<Specs<K>[P]>;
} & {
  [P in keyof Specs<K> as IsOptional<Specs<K>[P]> extends true ? P : never]?: ValueOf<Specs<K>[P]> | null;
};

// Commands without arguments may be sent without an argument object.
export type ArgsParam<K extends CommandName> = keyof Specs<K> extends never ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];
