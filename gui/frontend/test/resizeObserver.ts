// jsdom has no ResizeObserver: a stand-in that tells every observed element, once, that it is
// `width` by `height` pixels (0 by 0 tells nothing, as for an element not laid out).
export function fixedSizeObserver(width = 0, height = 0): typeof ResizeObserver {
  return class FixedSizeObserver implements ResizeObserver {
    constructor(private readonly callback: ResizeObserverCallback) {}
    observe(target: Element) {
      if (width === 0 && height === 0) return;
      const box = { inlineSize: width, blockSize: height };
      const rect = { x: 0, y: 0, top: 0, left: 0, right: width, bottom: height, width, height, toJSON: () => ({}) };
      const entry: ResizeObserverEntry = { target, contentRect: rect, borderBoxSize: [box], contentBoxSize: [box], devicePixelContentBoxSize: [box] };
      this.callback([entry], this);
    }
    unobserve() {}
    disconnect() {}
  };
}
