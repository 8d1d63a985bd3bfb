// Small glyphs of the screens, drawn in the current colour.
import type { ComponentChildren } from 'preact';

// Every glyph is drawn on a 24-unit square, scaled to `size` pixels.
function Glyph({ size, children }: { size: number; children: ComponentChildren }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      {children}
    </svg>
  );
}

// A line of a glyph, in the current colour with round ends.
function Stroke({ d, width = 2, join }: { d: string; width?: number; join?: 'round' }) {
  return <path d={d} fill="none" stroke="currentColor" stroke-width={width} stroke-linecap="round" stroke-linejoin={join} />;
}

// The microphone's capsule, its top-left corner at (x, 3).
const Capsule = ({ x }: { x: number }) => (
  <rect x={x} y="3" width="6" height="11" rx="3" fill="none" stroke="currentColor" stroke-width="2" />
);

export function SoundBarsGlyph({ size = 28 }: { size?: number }) {
  return (
    <Glyph size={size}>
      <Stroke d="M4 10v4M8 6v12M12 3v18M16 7v10M20 10v4" />
    </Glyph>
  );
}

export function MicrophoneGlyph({ size = 28 }: { size?: number }) {
  return (
    <Glyph size={size}>
      <Capsule x={9} />
      <Stroke d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21" />
    </Glyph>
  );
}

export function CheckGlyph({ size = 28 }: { size?: number }) {
  return (
    <Glyph size={size}>
      <Stroke d="M5 12.5l4.5 4.5L19 7.5" width={2.2} join="round" />
    </Glyph>
  );
}

export function MicrophoneOffGlyph({ size = 20 }: { size?: number }) {
  return (
    <Glyph size={size}>
      <Capsule x={9} />
      <Stroke d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M4 4l16 16" />
    </Glyph>
  );
}

export function MicrophoneAlertGlyph({ size = 20 }: { size?: number }) {
  return (
    <Glyph size={size}>
      <Capsule x={6} />
      <Stroke d="M2.5 11a6.5 6.5 0 0 0 13 0M9 17.5V21M20 5v8M20 17v.5" />
    </Glyph>
  );
}

export function HangUpGlyph({ size = 22 }: { size?: number }) {
  return (
    <Glyph size={size}>
      <path
        d="M3 14.5c0-2.5 4-5 9-5s9 2.5 9 5l-.5 1.8a1 1 0 0 1-1.2.7l-3.3-.8a1 1 0 0 1-.8-1v-1.7c-2-.7-4.4-.7-6.4 0v1.7a1 1 0 0 1-.8 1l-3.3.8a1 1 0 0 1-1.2-.7z"
        fill="currentColor"
      />
    </Glyph>
  );
}

// The notices' glyphs: a circled "i" for information, a triangle with "!" for
// a warning.
export function InfoGlyph({ size = 14 }: { size?: number }) {
  return (
    <Glyph size={size}>
      <circle cx="12" cy="12" r="9.5" fill="none" stroke="currentColor" stroke-width="2" />
      <Stroke d="M12 11v6" width={2.2} />
      <circle cx="12" cy="7.4" r="1.4" fill="currentColor" />
    </Glyph>
  );
}

export function WarningGlyph({ size = 14 }: { size?: number }) {
  return (
    <Glyph size={size}>
      <path d="M12 3L22 20.5H2z" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round" />
      <Stroke d="M12 10v5" width={2.2} />
      <circle cx="12" cy="17.8" r="1.3" fill="currentColor" />
    </Glyph>
  );
}
