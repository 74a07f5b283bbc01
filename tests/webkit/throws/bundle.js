function a(){missingInBundle()}function b(){a()}setTimeout(b,250);
//# sourceMappingURL=bundle.js.map
