// The accessible name of an element, as assistive technology computes it (the
// library Testing Library computes names with; its package's exports hide its
// type declarations from this project's module resolution).
// @ts-expect-error: the declarations exist, the exports map does not name them
import { computeAccessibleName as compute } from 'dom-accessibility-api';

export const computeAccessibleName: (element: Element) => string = compute;
