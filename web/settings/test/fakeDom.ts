// Just enough of a document for the page: elements with attributes,
// children, text and listeners, and queries over them.
import type { Doc } from '../src/dom';

export class FakeText {
  constructor(public data: string) {}
  get textContent(): string {
    return this.data;
  }
}

export class FakeElement {
  attributes = new Map<string, string>();
  children: (FakeElement | FakeText)[] = [];
  listeners = new Map<string, ((event: unknown) => void)[]>();
  value = '';
  constructor(public tagName: string) {}

  setAttribute(name: string, value: string) {
    this.attributes.set(name, value);
    if (name === 'value') this.value = value;
  }
  getAttribute(name: string): string | null {
    return this.attributes.get(name) ?? null;
  }
  hasAttribute(name: string): boolean {
    return this.attributes.has(name);
  }
  addEventListener(type: string, listener: (event: unknown) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  dispatch(type: string) {
    for (const listener of this.listeners.get(type) ?? []) listener({ type });
  }
  click() {
    this.dispatch('click');
  }
  appendChild(child: FakeElement | FakeText) {
    this.children.push(child);
    return child;
  }
  replaceChildren(...children: (FakeElement | FakeText)[]) {
    this.children = children;
  }
  get textContent(): string {
    return this.children.map((child) => child.textContent).join('');
  }
  // Every element below this one, depth first.
  all(): FakeElement[] {
    const out: FakeElement[] = [];
    for (const child of this.children) {
      if (child instanceof FakeElement) out.push(child, ...child.all());
    }
    return out;
  }
  find(test: (element: FakeElement) => boolean): FakeElement | undefined {
    return this.all().find(test);
  }
  // The first element of that tag whose text is exactly `text`.
  byText(tag: string, text: string): FakeElement | undefined {
    return this.find((element) => element.tagName === tag && element.textContent === text);
  }
  byId(id: string): FakeElement | undefined {
    return this.find((element) => element.getAttribute('id') === id);
  }
  // The text of every element of that tag.
  texts(tag: string): string[] {
    return this.all()
      .filter((element) => element.tagName === tag)
      .map((element) => element.textContent);
  }
}

export const fakeDoc = {
  createElement: (tag: string) => new FakeElement(tag),
  createTextNode: (text: string) => new FakeText(text),
} as unknown as Doc;
