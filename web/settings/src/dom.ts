// The one way the page makes elements: every text is set as text, listeners
// are added, never written as attributes.

export type Child = Node | string | null | undefined | false;
export type Props = Record<string, unknown>;

// The document the page draws into (the real one, or a test's).
export interface Doc {
  createElement(tag: string): HTMLElement;
  createTextNode(text: string): Text;
}

export function makeEl(doc: Doc) {
  return function el(tag: string, props: Props = {}, ...children: Child[]): HTMLElement {
    const node = doc.createElement(tag);
    for (const [name, value] of Object.entries(props)) {
      if (name.startsWith('on') && typeof value === 'function') {
        node.addEventListener(name.slice(2).toLowerCase(), value as EventListener);
      } else if (name === 'class') {
        if (value) node.setAttribute('class', String(value));
      } else if (value === null || value === undefined || value === false) {
        continue;
      } else if (value === true) {
        node.setAttribute(name, '');
      } else {
        node.setAttribute(name, String(value));
      }
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      node.appendChild(typeof child === 'string' ? doc.createTextNode(child) : child);
    }
    return node;
  };
}

export type El = ReturnType<typeof makeEl>;
