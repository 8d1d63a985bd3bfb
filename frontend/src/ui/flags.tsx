// The flags of the session languages, drawn here so that they show on any
// desktop: a colour-emoji font cannot be counted on. Simplified at this size
// (21 x 14 px) to what can be told apart.
import type { JSX } from 'preact';

const W = 30;
const H = 20;

// A five-pointed star of outer radius r at (cx, cy), rotated by `turn` degrees.
function star(cx: number, cy: number, r: number, turn = 0): string {
  const points: string[] = [];
  for (let i = 0; i < 10; i++) {
    const radius = i % 2 === 0 ? r : r * 0.382;
    const a = ((turn - 90 + i * 36) * Math.PI) / 180;
    points.push(`${(cx + radius * Math.cos(a)).toFixed(2)},${(cy + radius * Math.sin(a)).toFixed(2)}`);
  }
  return points.join(' ');
}

const stripes = (colours: string[], vertical = false) =>
  colours.map((c, i) =>
    vertical ? (
      <rect x={(i * W) / colours.length} y={0} width={W / colours.length} height={H} fill={c} />
    ) : (
      <rect x={0} y={(i * H) / colours.length} width={W} height={H / colours.length} fill={c} />
    ),
  );

// A trigram of the Korean flag: three bars, centred at (cx, cy), turned by `turn`.
const trigram = (cx: number, cy: number, turn: number) => (
  <g transform={`translate(${cx} ${cy}) rotate(${turn})`} fill="#000">
    <rect x={-2.6} y={-1.8} width={5.2} height={0.8} />
    <rect x={-2.6} y={-0.4} width={5.2} height={0.8} />
    <rect x={-2.6} y={1} width={5.2} height={0.8} />
  </g>
);

const DRAWINGS: Record<string, () => JSX.Element | JSX.Element[]> = {
  sv: () => (
    <>
      <rect width={W} height={H} fill="#006aa7" />
      <rect x={9.4} width={3.8} height={H} fill="#fecc00" />
      <rect y={8.1} width={W} height={3.8} fill="#fecc00" />
    </>
  ),
  es: () => (
    <>
      <rect width={W} height={H} fill="#aa151b" />
      <rect y={5} width={W} height={10} fill="#f1bf00" />
    </>
  ),
  fr: () => stripes(['#002395', '#ffffff', '#ed2939'], true),
  de: () => stripes(['#000000', '#dd0000', '#ffce00']),
  ja: () => (
    <>
      <rect width={W} height={H} fill="#ffffff" />
      <circle cx={15} cy={10} r={6} fill="#bc002d" />
    </>
  ),
  ko: () => (
    <>
      <rect width={W} height={H} fill="#ffffff" />
      <g transform="rotate(33.7 15 10)">
        <path d="M10 10a5 5 0 0 1 10 0z" fill="#cd2e3a" />
        <path d="M10 10a5 5 0 0 0 10 0z" fill="#0047a0" />
        <circle cx={12.5} cy={10} r={2.5} fill="#cd2e3a" />
        <circle cx={17.5} cy={10} r={2.5} fill="#0047a0" />
      </g>
      {trigram(5.5, 4, -56.3)}
      {trigram(24.5, 16, -56.3)}
      {trigram(24.5, 4, 56.3)}
      {trigram(5.5, 16, 56.3)}
    </>
  ),
  zh: () => (
    <>
      <rect width={W} height={H} fill="#ee1c25" />
      <polygon points={star(5, 5, 3)} fill="#ffff00" />
      <polygon points={star(10, 2, 1, 23)} fill="#ffff00" />
      <polygon points={star(12, 4, 1, 46)} fill="#ffff00" />
      <polygon points={star(12, 7, 1, 70)} fill="#ffff00" />
      <polygon points={star(10, 9, 1, 21)} fill="#ffff00" />
    </>
  ),
  pt: () => (
    <>
      <rect width={W} height={H} fill="#009c3b" />
      <polygon points="15,2 28,10 15,18 2,10" fill="#ffdf00" />
      <circle cx={15} cy={10} r={4.6} fill="#002776" />
      <path d="M10.6 9.2q4.6-1.6 8.8 1.3" fill="none" stroke="#ffffff" stroke-width={0.9} />
    </>
  ),
  it: () => stripes(['#009246', '#ffffff', '#ce2b37'], true),
  ru: () => stripes(['#ffffff', '#0039a6', '#d52b1e']),
  ar: () => (
    <>
      <rect width={W} height={H} fill="#006c35" />
      <path d="M7 7.5h16M8 10h14" stroke="#ffffff" stroke-width={1.2} stroke-linecap="round" stroke-dasharray="2.2 1" />
      <path d="M8 14h13l1.5-1" fill="none" stroke="#ffffff" stroke-width={0.9} stroke-linecap="round" />
    </>
  ),
  en: () => (
    <>
      <rect width={W} height={H} fill="#012169" />
      <path d="M0 0L30 20M30 0L0 20" stroke="#ffffff" stroke-width={4} />
      <path d="M0 0L30 20M30 0L0 20" stroke="#c8102e" stroke-width={1.4} />
      <path d="M15 0v20M0 10h30" stroke="#ffffff" stroke-width={6} />
      <path d="M15 0v20M0 10h30" stroke="#c8102e" stroke-width={3.4} />
    </>
  ),
  nl: () => stripes(['#ae1c28', '#ffffff', '#21468b']),
};

export const FLAG_CODES: readonly string[] = Object.keys(DRAWINGS);

// The flag of a session language, or nothing for an unknown code.
export function Flag({ code }: { code: string }) {
  const draw = DRAWINGS[code];
  if (!draw) return null;
  return (
    <svg class="flag" data-flag={code} width={21} height={14} viewBox={`0 0 ${W} ${H}`} aria-hidden="true">
      <clipPath id={`flag-clip-${code}`}>
        <rect width={W} height={H} rx={2.5} />
      </clipPath>
      <g clip-path={`url(#flag-clip-${code})`}>{draw()}</g>
      <rect x={0.25} y={0.25} width={W - 0.5} height={H - 0.5} rx={2.4} fill="none" stroke="rgb(0 0 0 / 0.18)" stroke-width={0.5} />
    </svg>
  );
}
