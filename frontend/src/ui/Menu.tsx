// A button that opens a list, with a tooltip that shows 80 ms after the pointer
// enters and hides while the list is open. The list closes on Escape or on a
// mouse press outside it.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

export const TOOLTIP_DELAY_MS = 80;

interface MenuProps {
  className: string;
  tooltip: string;
  label: string; // accessible name of the button
  button: ComponentChildren;
  children: (close: () => void) => ComponentChildren;
  align?: 'left' | 'right';
}

export function Menu({ className, tooltip, label, button, children, align = 'left' }: MenuProps) {
  const [open, setOpen] = useState(false);
  const [hover, setHover] = useState(false);
  const [tipShown, setTipShown] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!hover) {
      setTipShown(false);
      return;
    }
    const t = setTimeout(() => setTipShown(true), TOOLTIP_DELAY_MS);
    return () => clearTimeout(t);
  }, [hover]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    const onPress = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onPress);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onPress);
    };
  }, [open]);

  const close = () => setOpen(false);
  return (
    <div class={`menu ${className}`} ref={root}>
      <button
        type="button"
        class="menu-button"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
      >
        {button}
      </button>
      {tipShown && !open && (
        <div class={`tooltip tooltip-${align}`} role="tooltip">
          {tooltip}
        </div>
      )}
      {open && (
        <div class={`menu-list menu-list-${align}`} role="menu">
          {children(close)}
        </div>
      )}
    </div>
  );
}

export function Caret() {
  return (
    <svg class="caret" width="8" height="8" viewBox="0 0 8 8" aria-hidden="true">
      <path d="M1 3l3 3 3-3" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" />
    </svg>
  );
}
