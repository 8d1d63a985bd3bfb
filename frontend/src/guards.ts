// Type guards for values read from outside the page (command answers, channel
// messages, stored text), shared by every module that checks one.

export type Obj = Record<string, unknown>;

export const isObject = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
// A text with at least one character that is not white space.
export const isText = (v: unknown): v is string => typeof v === 'string' && /\S/.test(v);
export const isSafeInteger = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;
