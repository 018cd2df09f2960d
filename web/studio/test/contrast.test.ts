// Text on every surface of the design system reads at 4.5:1 or more in both
// themes. The colours come from the tokens of ui/tokens.css; which text sits
// on which surface comes from the rules of the style sheets: a rule that sets
// both says so itself, a text colour set alone may sit on any surface, and a
// surface set alone carries the page's text and its muted text.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const tokensCss = readFileSync(resolve(__dirname, '../../../ui/tokens.css'), 'utf8');
const studioCss = readFileSync(resolve(__dirname, '../src/app/style.css'), 'utf8');

type Rule = { selector: string; declarations: Map<string, string> };

function rules(css: string): Rule[] {
  const plain = css.replace(/\/\*[\s\S]*?\*\//g, '');
  return Array.from(plain.matchAll(/([^{};]+)\{([^{}]*)\}/g), ([, selector, body]) => ({
    selector: selector.trim(),
    declarations: new Map(
      body
        .split(';')
        .map((line) => line.split(/:(.*)/s).map((part) => part.trim()))
        .filter(([name, value]) => name && value)
        .map(([name, value]) => [name, value] as [string, string]),
    ),
  }));
}

type Theme = { name: string; tokens: Map<string, string> };

// The tokens of the light theme, and the dark theme's over them.
function themes(tokens: string): Theme[] {
  const all = rules(tokens);
  const light = new Map(all.filter((r) => r.selector === ':root').flatMap((r) => [...r.declarations]));
  const dark = new Map([...light, ...all.filter((r) => r.selector === ':root[data-theme="dark"]').flatMap((r) => [...r.declarations])]);
  return [
    { name: 'light', tokens: light },
    { name: 'dark', tokens: dark },
  ];
}

const tokenOf = (value: string | undefined) => value?.match(/^var\((--[\w-]+)\)$/)?.[1] ?? null;

function colour(theme: Theme, token: string): string {
  const value = theme.tokens.get(token);
  if (value === undefined) throw new Error(`no token ${token} in the ${theme.name} theme`);
  const next = tokenOf(value);
  if (next) return colour(theme, next);
  if (!/^#[0-9a-f]{6}$/i.test(value)) throw new Error(`${token} is not a colour: ${value}`);
  return value;
}

// WCAG's relative luminance and contrast ratio.
function luminance(hex: string) {
  const [r, g, b] = [1, 3, 5].map((at) => {
    const c = parseInt(hex.slice(at, at + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const ratio = (a: string, b: string) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

const isSurface = (token: string) => token.startsWith('--surface-') || token.endsWith('-soft');
const PAGE_TEXT = ['--text-primary', '--text-muted'];

// Every text colour and the surface it sits on, by the rule that puts it there.
function pairs(tokens: string, sheets: string[]) {
  const surfaces = [...new Set(themes(tokens).flatMap((theme) => [...theme.tokens.keys()]).filter(isSurface))];
  const found: { selector: string; text: string; surface: string }[] = [];
  for (const rule of sheets.flatMap(rules)) {
    if (rule.selector.startsWith(':root')) continue;
    const text = tokenOf(rule.declarations.get('color'));
    const surface = tokenOf(rule.declarations.get('background') ?? rule.declarations.get('background-color'));
    if (text && surface) found.push({ selector: rule.selector, text, surface });
    else if (text) found.push(...surfaces.map((s) => ({ selector: rule.selector, text, surface: s })));
    else if (surface && isSurface(surface)) found.push(...PAGE_TEXT.map((t) => ({ selector: rule.selector, text: t, surface })));
  }
  return found;
}

function contrastProblems(tokens: string, sheets: string[]): string[] {
  const problems = new Set<string>();
  for (const theme of themes(tokens)) {
    for (const { selector, text, surface } of pairs(tokens, sheets)) {
      const value = ratio(colour(theme, text), colour(theme, surface));
      if (value < 4.5) problems.add(`${selector}: ${text} on ${surface} in the ${theme.name} theme reads at ${value.toFixed(2)}:1`);
    }
  }
  return [...problems];
}

describe('text on the surfaces of the design system', () => {
  it('reads at 4.5:1 or more in both themes, on every surface the style sheets put it', () => {
    expect(contrastProblems(tokensCss, [tokensCss, studioCss])).toEqual([]);
    // The pairs are the design's own: the primary button's, the badges', the notices'.
    const seen = pairs(tokensCss, [tokensCss, studioCss]).map((p) => `${p.text} on ${p.surface}`);
    for (const pair of ['--accent-ink on --accent', '--success on --success-soft', '--text-primary on --danger-soft', '--text-muted on --surface-sunken']) {
      expect(seen).toContain(pair);
    }
  });

  it.each([
    ['a soft surface made too dark for its text', tokensCss.replace('--warn-soft: #33271a;', '--warn-soft: #6a4a20;'), [], '--warn on --warn-soft in the dark theme'],
    ['the subtle text put where a notice may hold it', tokensCss, ['.qln-note { color: var(--text-subtle); }'], '--text-subtle on --danger-soft in the dark theme'],
    ['a badge whose text is its own surface', tokensCss, ['.qln-badge--odd { background: var(--accent-soft); color: var(--accent-soft); }'], '--accent-soft on --accent-soft in the light theme'],
    ['page text on a surface that is not light enough', tokensCss.replace('--danger-soft: #fbebeb;', '--danger-soft: #8a6060;'), [], '--text-primary on --danger-soft in the light theme'],
  ])('fails for %s', (_name, tokens, extra, problem) => {
    expect(contrastProblems(tokens, [tokens, studioCss, ...extra]).join('\n')).toContain(problem);
  });
});
