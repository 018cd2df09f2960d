// Which drags the window takes as files: what the desktop's engine shows of a
// file manager's drag, and what the page drags itself.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { preventFileDrops, setDropTarget } from '../src/app/drops';

type Fired = { prevented: boolean; effect: string };
let shown: boolean[] = [];

function fire(type: string, types: string[]): Fired {
  const event = new Event(type, { cancelable: true });
  const dataTransfer = { types, files: [], dropEffect: 'move' };
  Object.defineProperty(event, 'dataTransfer', { value: dataTransfer });
  Object.defineProperty(event, 'relatedTarget', { value: null });
  window.dispatchEvent(event);
  return { prevented: event.defaultPrevented, effect: dataTransfer.dropEffect };
}

describe('dragging onto the window', () => {
  let remove: () => void;
  let dropped: number;
  beforeEach(() => {
    (globalThis as { window?: unknown }).window = new EventTarget();
    remove = preventFileDrops();
    dropped = 0;
    shown = [];
    setDropTarget({ over: (active) => void shown.push(active), drop: () => void dropped++ });
  });
  afterEach(() => {
    remove();
    setDropTarget(null);
    delete (globalThis as { window?: unknown }).window;
  });

  it.each([
    ['files', ['Files'], true],
    ['a bare list of file addresses', ['text/uri-list', 'text/html'], true],
    ['text', ['text/plain'], false],
  ])('from another program takes %s', (_name, types, taken) => {
    expect(fire('dragenter', types).prevented).toBe(taken);
    expect(fire('dragover', types)).toEqual(taken ? { prevented: true, effect: 'copy' } : { prevented: false, effect: 'move' });
    expect(fire('drop', types).prevented).toBe(taken);
    expect(dropped).toBe(taken ? 1 : 0);
  });

  it("leaves the page's own links to the page until its drag ends", () => {
    fire('dragstart', []);
    expect(fire('dragover', ['text/uri-list', 'text/html']).prevented).toBe(false);
    expect(fire('drop', ['text/uri-list', 'text/html']).prevented).toBe(false);
    expect(dropped).toBe(0);
    fire('dragend', []);
    expect(fire('drop', ['text/uri-list']).prevented).toBe(true);
    expect(dropped).toBe(1);
  });

  it('shows the gallery as a drop place until the pointer has left every element it entered', () => {
    // Entering a child fires before leaving its parent, and no leave names
    // where the pointer went.
    fire('dragenter', ['Files']);
    fire('dragenter', ['Files']);
    fire('dragleave', ['Files']);
    expect(shown.at(-1)).toBe(true);
    fire('dragleave', ['Files']);
    expect(shown.at(-1)).toBe(false);
  });

  it('refuses files where no gallery is open', () => {
    setDropTarget(null);
    expect(fire('dragover', ['Files'])).toEqual({ prevented: true, effect: 'none' });
  });
});
