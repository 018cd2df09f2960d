// Dates, times and sizes in the page language's locale.
import type { Lang } from './texts';

export function locale(lang: Lang): string {
  return lang === 'pl' ? 'pl-PL' : 'en-US';
}

function parsed(stamp: string): Date | null {
  const date = new Date(stamp);
  return Number.isNaN(date.getTime()) ? null : date;
}

// The local date; a stamp that does not read is shown as it came.
export function day(lang: Lang, stamp: string): string {
  const date = parsed(stamp);
  return date ? date.toLocaleDateString(locale(lang)) : stamp;
}

// The local date and time; a stamp that does not read is shown as it came.
export function moment(lang: Lang, stamp: string): string {
  const date = parsed(stamp);
  return date ? date.toLocaleString(locale(lang)) : stamp;
}

const units = ['KB', 'MB', 'GB', 'TB'];

// Below 1024 the count and " B"; else in the largest unit that keeps the
// number at least 1, with at most one fraction digit.
export function bytes(lang: Lang, count: number): string {
  if (count < 1024) return `${count} B`;
  let value = count / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toLocaleString(locale(lang), { maximumFractionDigits: 1 })} ${units[unit]}`;
}
