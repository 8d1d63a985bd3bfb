// The microphone controls: the setup screen's mute button with its level rings
// and device button, and the recording's mute button, ripples and caret. Both
// open the same device list.
import type { RefObject } from 'preact';
import { useRef } from 'preact/hooks';
import type { MicDevice } from '../mic/results';
import type { AppState } from '../app/root';
import { MicrophoneAlertGlyph, MicrophoneGlyph, MicrophoneOffGlyph } from './glyphs';
import { Caret, Menu } from './Menu';
import { RECORDING_MIC_RINGS, SETUP_RINGS, useMicRings } from './rings';

interface DeviceListProps {
  devices: readonly MicDevice[];
  selectedId: string | null;
  heading: boolean;
  onPick: (id: string) => void;
  close: () => void;
}

function DeviceList({ devices, selectedId, heading, onPick, close }: DeviceListProps) {
  return (
    <>
      {heading && <div class="menu-heading">Input source</div>}
      {devices.map((d) => (
        <button
          type="button"
          role="menuitemradio"
          aria-checked={d.id === selectedId}
          class="menu-item device-row"
          onClick={() => {
            onPick(d.id);
            close();
          }}
        >
          <span class="menu-check">{d.id === selectedId ? '✓' : '\u00a0\u00a0'}</span>
          {d.name}
          {d.is_default ? ' (Default)' : ''}
        </button>
      ))}
    </>
  );
}

const muteName = (muted: boolean) => (muted ? 'Unmute microphone' : 'Mute microphone');

function Rings({ refs, className }: { refs: RefObject<HTMLSpanElement | null>[]; className: string }) {
  return (
    <>
      {refs.map((r, i) => (
        <span class={`${className} ${className}-${i + 1}`} ref={r} aria-hidden="true" style={{ opacity: 0, transform: 'scale(0.9)' }} />
      ))}
    </>
  );
}

export function SetupMicControl({ app }: { app: AppState }) {
  const rec = app.recording;
  const mic = app.mic;
  const muted = rec.muteSwitch.value;
  const devices = mic.micDevices.value;
  const selectedId = mic.selectedMicId.value;
  const selected = devices.find((d) => d.id === selectedId);
  const rings = [useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null)];
  useMicRings(rings, SETUP_RINGS, () => (rec.muteSwitch.value ? null : app.monitor.level.value));
  return (
    <div class="mic-control setup-mic-control">
      <div class="mic-button-wrap">
        <Rings refs={rings} className="mic-ring" />
        <button
          type="button"
          class={`round-button mic-button${muted ? ' muted' : ''}`}
          title={muteName(muted)}
          aria-label={muteName(muted)}
          onClick={() => void rec.toggleMicMute()}
        >
          {muted ? <MicrophoneOffGlyph /> : <MicrophoneGlyph size={20} />}
        </button>
      </div>
      <Menu
        className="device-menu"
        tooltip="Select microphone"
        label="Select microphone device"
        button={[
          <span class="device-name">{selected?.name ?? 'No microphone'}</span>,
          muted ? <span class="muted-badge">Muted</span> : null,
          <Caret />,
        ]}
      >
        {(close) => (
          <DeviceList devices={devices} selectedId={selectedId} heading onPick={rec.pickMicDevice} close={close} />
        )}
      </Menu>
    </div>
  );
}

export function RecordingMicControl({ app }: { app: AppState }) {
  const rec = app.recording;
  const mic = app.mic;
  const muted = rec.muteSwitch.value;
  const failed = rec.micFailureMark.value && !muted;
  const rings = [useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null)];
  useMicRings(rings, RECORDING_MIC_RINGS, () =>
    rec.muteSwitch.value || rec.micFailureMark.value ? null : rec.meters.micLevel,
  );
  return (
    <div class="mic-control recording-mic-control">
      <div class="mic-button-wrap">
        <Rings refs={rings} className="mic-ripple" />
        <button
          type="button"
          class={`round-button mic-button${muted ? ' muted' : ''}${failed ? ' failed' : ''}`}
          title={muteName(muted)}
          aria-label={muteName(muted)}
          onClick={() => void rec.toggleMicMute()}
        >
          {muted ? <MicrophoneOffGlyph /> : failed ? <MicrophoneAlertGlyph /> : <MicrophoneGlyph size={20} />}
        </button>
      </div>
      {!rec.pickerDisabled.value && (
        <Menu className="device-menu caret-only" tooltip="Select microphone" label="Select microphone device" button={<Caret />}>
          {(close) => (
            <DeviceList
              devices={mic.micDevices.value}
              selectedId={mic.selectedMicId.value}
              heading={false}
              onPick={rec.pickMicDevice}
              close={close}
            />
          )}
        </Menu>
      )}
    </div>
  );
}
